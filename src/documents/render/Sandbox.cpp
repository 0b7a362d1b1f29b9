#include "documents/render/Sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/Landlock.h"

namespace velm {

namespace {

void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void SetLimit(int resource, std::uint64_t bytes) {
  const rlimit limit{bytes, bytes};
  if (::setrlimit(resource, &limit) != 0) Fail("setrlimit");
}

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Reading the worker needs: its libraries and their data (fonts, colour profiles, character sets), the
// font caches, and a few kernel files that libraries consult.
std::vector<std::string> ReadablePaths() {
  std::vector<std::string> paths = {"/usr", "/etc", "/var/cache/fontconfig", "/proc", "/sys/devices/system/cpu",
                                    "/dev/null", "/dev/urandom", "/lib", "/lib64", "/opt"};
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  if (home && *home) {
    paths.push_back(std::string(home) + "/.fonts");
    paths.push_back(std::string(home) + "/.local/share/fonts");
    paths.push_back(std::string(home) + "/.cache/fontconfig");
    paths.push_back(std::string(home) + "/.config/fontconfig");
  }
  if (dataHome && *dataHome) paths.push_back(std::string(dataHome) + "/fonts");
  if (cacheHome && *cacheHome) paths.push_back(std::string(cacheHome) + "/fontconfig");
  return paths;
}

// Answers a note when the kernel has no Landlock.
std::string ConfineFileSystem() {
  const long abi = landlock::Abi();
  if (abi < 1) return "The kernel has no Landlock: the render worker can read every file the user can";
  const std::uint64_t read = landlock::kRead;
  const std::uint64_t handled =
      landlock::kRun | landlock::WriteRights(abi) | read | (abi >= 5 ? landlock::kFsIoctlDev : 0);
  const int ruleset = landlock::CreateRuleset(abi, handled);
  for (const std::string& path : ReadablePaths()) {
    try {
      landlock::AddPathRule(ruleset, path, read, LANDLOCK_ACCESS_FS_READ_FILE);
    } catch (...) {
      ::close(ruleset);
      throw;
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    ::close(ruleset);
    Fail("landlock_restrict_self");
  }
  ::close(ruleset);
  return {};
}

// Refuses, with EACCES/EPERM rather than a kill so that a library that tries gets an error it can report:
// sockets of every family, running programs, and tracing other processes.
std::string FilterSystemCalls() {
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!filter) return "The system call filter could not be set up: the render worker may open sockets";
  const struct {
    int call;
    int error;
  } refused[] = {{SCMP_SYS(socket), EACCES},   {SCMP_SYS(execve), EPERM},          {SCMP_SYS(execveat), EPERM},
                 {SCMP_SYS(ptrace), EPERM},    {SCMP_SYS(process_vm_writev), EPERM}, {SCMP_SYS(process_vm_readv), EPERM}};
  for (const auto& r : refused)
    if (seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(r.error), r.call, 0) != 0)
      throw std::runtime_error("seccomp_rule_add failed");
  const int loaded = seccomp_load(filter.get());
  if (loaded == -EINVAL || loaded == -ENOSYS)
    return "The kernel has no system call filter: the render worker may open sockets";
  if (loaded != 0) throw std::runtime_error(std::string("seccomp_load: ") + std::strerror(-loaded));
  return {};
}

}  // namespace

std::vector<std::string> ApplySandbox(const TSandboxLimits& limits) {
  std::vector<std::string> notes;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail("no_new_privs");
  if (limits.MemoryMB > 0 && !SanitizerBuild()) SetLimit(RLIMIT_AS, limits.MemoryMB << 20);
  if (limits.OutputMB > 0) SetLimit(RLIMIT_FSIZE, limits.OutputMB << 20);
  SetLimit(RLIMIT_CORE, 0);
  // Rendering yields to the agent and the user's programs, and a worker is the first the kernel kills
  // when memory runs out.
  if (::setpriority(PRIO_PROCESS, 0, 10) != 0) Fail("setpriority");
  if (const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "1000", 4);
    ::close(fd);
  }
  if (std::string note = ConfineFileSystem(); !note.empty()) notes.push_back(note);
  if (std::string note = FilterSystemCalls(); !note.empty()) notes.push_back(note);
  return notes;
}

}  // namespace velm
