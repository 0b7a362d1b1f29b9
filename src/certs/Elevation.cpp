#include "certs/Elevation.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
// Set once an elevated run was refused, failed or could not start: the user is not asked again before the
// agent starts anew (each certificate load of one start would otherwise ask again). Main thread only.
bool g_elevationFailed = false;

// Whether the real user could change what would run as root: the executable itself or its directory
// (which would let the file be replaced).
bool WritableByUser(const std::filesystem::path& exe) {
  if (::access(exe.c_str(), W_OK) == 0) return true;
  return ::access(exe.parent_path().c_str(), W_OK) == 0;
}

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

void NoteElevationDidNotHelp() { g_elevationFailed = true; }

void AdoptElevatingUser(const std::string& uid, const std::string& dataDir) {
  if (uid.empty() && dataDir.empty()) return;
  auto refuse = [&](const std::string& why) {
    logger().Warning("The elevated run ignores the user identity it was given (" + why + ").");
  };
  if (!IsUserAdmin()) return refuse("not running as root");
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
  if (uid.empty() || *end != '\0' || errno != 0 || value == 0 || value > 0xFFFFFFFEul)
    return refuse("the user id \"" + uid + "\" is not a user's");
  if (const char* pk = std::getenv("PKEXEC_UID"); pk && *pk && uid != pk)
    return refuse("the user id does not match the one pkexec reports");
  struct stat st {};
  if (dataDir.empty() || ::lstat(dataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != static_cast<uid_t>(value))
    return refuse("the data directory \"" + dataDir + "\" is not a directory of that user");
  // The event log keeps root's own destination: the user's directory is theirs to change.
  const std::filesystem::path ownLog = logger().FileInUse();
  if (!ownLog.empty()) logger().UseFile(ownLog);
  ActForUser(dataDir);
  logger().Info("Working for user " + uid + " with the data directory " + dataDir + ".");
}

bool RunElevated(const std::string& option, const std::string& why) {
  if (g_scopeDepth > 0 && g_elevated) {
    logger().Warning("Not asking for administrator rights again (" + why +
                     "): the elevated run already happened.");
    return false;
  }
  if (g_elevationFailed) {
    logger().Warning("Not asking for administrator rights again (" + why +
                     "): an earlier request of this run was refused or failed.");
    return false;
  }
  if (g_scopeDepth > 0) g_elevated = true;
  g_elevationFailed = true;  // until the elevated run is known to have succeeded
  const char* configured = std::getenv("VELM_ELEVATE_COMMAND");
  const std::string command = configured && *configured ? configured : "pkexec";
  const std::filesystem::path pkexec =
      command.find('/') != std::string::npos ? std::filesystem::path(command) : FindProgram(command);
  if (pkexec.empty() || ::access(pkexec.c_str(), X_OK) != 0) {
    logger().Warning("Cannot ask for administrator rights (" + why + "): " + command + " is not installed.");
    return false;
  }
  const std::string exe = GetExecutablePath().string();
  // Root would run whatever the user put there.
  if (::getuid() != 0 && WritableByUser(exe)) {
    logger().Warning("Not asking for administrator rights (" + why + "): " + exe +
                     " or its directory can be changed by this user, so it must not run as root.");
    return false;
  }
  logger().Info("Running " + exe + " " + option + " with administrator rights: " + why);
  // pkexec clears the environment: the child learns whom it works for from its arguments.
  std::vector<std::string> args{pkexec.string(), exe, option, "--for-uid=" + std::to_string(::getuid()),
                                "--data-dir=" + GetUserDataDir().string()};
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    logger().Warning("The elevated run of " + exe + " " + option + " did not succeed (status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ").");
  } else {
    g_elevationFailed = false;
  }
  return true;
}

}  // namespace velm
