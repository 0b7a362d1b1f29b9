// Rights of this process and the elevated re-run of the agent with "-c" through pkexec.
//
// Elevation is bounded: inside one TElevationScope (one certificate load or one installation, including
// what it calls), the agent is run elevated at most once, whatever the outcome, so that a refused or
// failed elevation never turns into a loop of prompts. Scopes are used on the main thread only.
#pragma once

#include <filesystem>
#include <string>

namespace velm {

// Root (effective uid 0) plays the role of an administrator.
bool IsUserAdmin();

// Whether this process may create files in dir; a missing dir counts as writable when its nearest
// existing ancestor is.
bool CanWriteDirectory(const std::filesystem::path& dir);

class TElevationScope {
 public:
  TElevationScope();
  ~TElevationScope();
  TElevationScope(const TElevationScope&) = delete;
  TElevationScope& operator=(const TElevationScope&) = delete;
};

// Runs this agent's executable through pkexec (or the program named by the environment variable
// VELM_ELEVATE_COMMAND, which takes the same arguments) with the single option (for example "-c") and
// waits for it to end. Returns false without running anything when the current scope already ran it, or when
// pkexec is missing; returns true when pkexec ran (the child's own outcome is its business: it shows its
// errors itself). why is logged with the attempt.
bool RunElevated(const std::string& option, const std::string& why);

// Whether RunElevated has run in the current scope.
bool ElevatedInScope();

}  // namespace velm
