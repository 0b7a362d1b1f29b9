#include "common/ChildConfinement.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/Landlock.h"

namespace velm {

namespace {

// The folders below /tmp that a child sees again over its private /tmp: a fixed table in the child.
constexpr std::size_t kMaxKeptFolders = 8;

// Async-signal-safe: writes text to a file of /proc.
int WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// "/proc/self/fd/<fd>", formatted without allocating (async-signal-safe).
struct TFdPath {
  char text[32];
};
TFdPath FdPath(int fd) {
  TFdPath path{"/proc/self/fd/"};
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && n < 11);
  std::size_t at = std::strlen(path.text);
  while (n > 0) path.text[at++] = digits[--n];
  path.text[at] = '\0';
  return path;
}

}  // namespace

TChildConfinement::TChildConfinement(const TConfinementRules& rules) : privateTmp_(rules.PrivateTmp) {
  if (!privateTmp_.empty()) {
    std::vector<std::string> paths = rules.Readable;
    paths.insert(paths.end(), rules.Writable.begin(), rules.Writable.end());
    for (const std::string& path : paths) {
      if (path.rfind("/tmp/", 0) != 0 || path.find("/..") != std::string::npos) continue;
      TKeptFolder folder;
      for (std::size_t slash = path.find('/', 5); ; slash = path.find('/', slash + 1)) {
        folder.dirs.push_back(path.substr(0, slash));
        if (slash == std::string::npos) break;
      }
      kept_.push_back(std::move(folder));
    }
    if (kept_.size() > kMaxKeptFolders) throw std::runtime_error("Too many folders below /tmp to confine a program");
  }
  uidMap_ = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  gidMap_ = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";

  const long abi = landlock::Abi();
  if (abi < 1) {
    notes_.push_back("The kernel has no Landlock: the office suite can read and write every file the user can");
  } else {
    const std::uint64_t read = landlock::kRead;
    const std::uint64_t run = landlock::kRun;
    const std::uint64_t write = landlock::WriteRights(abi);
    ruleset_ = landlock::CreateRuleset(abi, read | run | write);
    try {
      // Files get only the rights that apply to files (directory rights on a file are refused).
      const std::uint64_t fileRead = LANDLOCK_ACCESS_FS_READ_FILE | run;
      const std::uint64_t fileWrite = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      (abi >= 3 ? landlock::kFsTruncate : 0);
      for (const std::string& path : rules.Readable) landlock::AddPathRule(ruleset_, path, read | run, fileRead);
      for (const std::string& path : rules.Writable) landlock::AddPathRule(ruleset_, path, read | write, fileWrite);
      // The folder is its own rule: mounted on /tmp it is the root of that mount, and Landlock looks up
      // from there through /tmp, never through the folder's real parent.
      if (!privateTmp_.empty()) {
        landlock::AddPathRule(ruleset_, privateTmp_, read | write, fileWrite);
        systemTmp_ = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
    } catch (...) {
      ::close(ruleset_);
      throw;
    }
  }

  // Sockets of every family but AF_UNIX are refused with EACCES (the suite reports a failed link instead
  // of ending); where a network namespace is made as well, AF_UNIX reaches no abstract socket outside it.
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!filter ||
      seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                       SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(AF_UNIX))) != 0 ||
      seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 1,
                       SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(AF_UNIX))) != 0) {
    if (ruleset_ >= 0) ::close(ruleset_);
    throw std::runtime_error("The system call filter could not be prepared");
  }
  // Compiled here, loaded in the child: compiling allocates, which the child of a threaded process may not.
  const int memory = ::memfd_create("velm-filter", MFD_CLOEXEC);
  if (memory < 0 || seccomp_export_bpf(filter.get(), memory) != 0) {
    if (memory >= 0) ::close(memory);
    if (ruleset_ >= 0) ::close(ruleset_);
    throw std::runtime_error("The system call filter could not be compiled");
  }
  const off_t bytes = ::lseek(memory, 0, SEEK_END);
  filter_.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0) / sizeof(sock_filter));
  const ssize_t got = ::pread(memory, filter_.data(), filter_.size() * sizeof(sock_filter), 0);
  ::close(memory);
  if (got != static_cast<ssize_t>(filter_.size() * sizeof(sock_filter)) || filter_.empty()) {
    if (ruleset_ >= 0) ::close(ruleset_);
    throw std::runtime_error("The system call filter could not be read back");
  }
}

TChildConfinement::~TChildConfinement() {
  if (ruleset_ >= 0) ::close(ruleset_);
  if (systemTmp_ >= 0) ::close(systemTmp_);
}

int TChildConfinement::ApplyInChild() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // A network namespace of its own, where the kernel lets this user make one: nothing but a loopback that
  // is down. The user namespace it needs maps the same ids, so files keep their owners; a privileged
  // process needs none.
  bool namespaces = ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0;
  if (namespaces) {
    if (int error = WriteProcFile("/proc/self/setgroups", "deny")) return error;
    if (int error = WriteProcFile("/proc/self/uid_map", uidMap_)) return error;
    if (int error = WriteProcFile("/proc/self/gid_map", gidMap_)) return error;
  } else {
    namespaces = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0;
  }
  bool tmpMounted = false;
  if (namespaces && !privateTmp_.empty()) {
    // Nothing mounted here may show outside, then the private folder covers /tmp.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    // Opened in this namespace (a mount of another namespace cannot be the source of a bind mount) and
    // before /tmp is covered; at most a few folders, so a small fixed table does.
    int fds[kMaxKeptFolders];
    const std::size_t count = kept_.size();
    for (std::size_t i = 0; i < count; ++i) {
      fds[i] = ::open(kept_[i].dirs.back().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fds[i] < 0) return errno;
    }
    if (::mount(privateTmp_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) return errno;
    for (std::size_t i = 0; i < count; ++i) {
      for (const std::string& dir : kept_[i].dirs)
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
      if (::mount(FdPath(fds[i]).text, kept_[i].dirs.back().c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
      ::close(fds[i]);
    }
    tmpMounted = true;
  }
  if (ruleset_ >= 0 && systemTmp_ >= 0 && !tmpMounted) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_MAKE_SOCK;
    rule.parent_fd = systemTmp_;
    if (::syscall(SYS_landlock_add_rule, ruleset_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return errno;
  }
  if (ruleset_ >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0) return errno;
  if (!filter_.empty()) {
    sock_fprog program{static_cast<unsigned short>(filter_.size()), const_cast<sock_filter*>(filter_.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0 && errno != EINVAL) return errno;
  }
  return 0;
}

}  // namespace velm
