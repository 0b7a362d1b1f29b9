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
// waits for it to end. Returns false without running anything when the current scope already ran it, when
// an earlier elevated run of this process was refused or failed (asked once per start), when the executable
// or its directory is writable by the user (root must not run what the user can change), or when pkexec is
// missing; returns true when pkexec ran (the child's own outcome is its business: it shows its errors
// itself). why is logged with the attempt.
bool RunElevated(const std::string& option, const std::string& why);

// Whether RunElevated has run in the current scope.
bool ElevatedInScope();

// In the elevated child (root): takes the identity that the user's agent passed ("--for-uid", "--data-dir")
// so that the user's settings (a supplied VaultFilePath, the SAN list) apply. Accepted only when running as
// root, when uid matches what pkexec reports (PKEXEC_UID, when set), and when dataDir is a real directory
// (not a link) owned by uid; anything else is logged and ignored. The event log stays root's own. Call at
// start-up, before the configuration store opens.
void AdoptElevatingUser(const std::string& uid, const std::string& dataDir);

// Records that an elevated run ended well but did not do what it was asked (the file it should have
// replaced is unchanged): the user is not asked again before the next start.
void NoteElevationDidNotHelp();

}  // namespace velm
