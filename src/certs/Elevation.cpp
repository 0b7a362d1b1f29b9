#include "certs/Elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "certs/ExternalCommand.h"
#include "common/HarUtils.h"
#include "runtime/EventLog.h"

extern char** environ;

namespace velm {
namespace {

// Depth of nested scopes and whether the outermost one already elevated. Main thread only.
int g_scopeDepth = 0;
bool g_elevated = false;

}  // namespace

bool IsUserAdmin() { return ::geteuid() == 0; }

bool CanWriteDirectory(const std::filesystem::path& dir) {
  std::filesystem::path probe = dir;
  std::error_code ec;
  while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  if (probe.empty()) probe = ".";
  return ::access(probe.c_str(), W_OK | X_OK) == 0;
}

TElevationScope::TElevationScope() {
  if (g_scopeDepth++ == 0) g_elevated = false;
}

TElevationScope::~TElevationScope() { --g_scopeDepth; }

bool ElevatedInScope() { return g_elevated; }

bool RunElevated(const std::string& option, const std::string& why) {
  if (g_scopeDepth > 0 && g_elevated) {
    logger().Warning("Not asking for administrator rights again (" + why +
                     "): the elevated run already happened.");
    return false;
  }
  if (g_scopeDepth > 0) g_elevated = true;
  const char* configured = std::getenv("VELM_ELEVATE_COMMAND");
  const std::string command = configured && *configured ? configured : "pkexec";
  const std::filesystem::path pkexec =
      command.find('/') != std::string::npos ? std::filesystem::path(command) : FindProgram(command);
  if (pkexec.empty() || ::access(pkexec.c_str(), X_OK) != 0) {
    logger().Warning("Cannot ask for administrator rights (" + why + "): " + command + " is not installed.");
    return false;
  }
  const std::string exe = GetExecutablePath().string();
  logger().Info("Running " + exe + " " + option + " with administrator rights: " + why);
  std::vector<std::string> args{pkexec.string(), exe, option};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Standard input stays connected: pkexec's text agent asks for the password on the terminal.
  const int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    logger().Warning("Cannot start " + pkexec.string() + ": " + std::string(std::strerror(rc)));
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    logger().Warning("The elevated run of " + exe + " " + option + " did not succeed (status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ").");
  return true;
}

}  // namespace velm
