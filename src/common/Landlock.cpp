/*
 * Wraps the raw Landlock system calls: asking the ABI, creating a ruleset and adding path rules to
 * it. The ABI number decides which rights and attribute fields are passed, since a kernel refuses
 * those it does not know. The functions here only build the ruleset; enforcing it is a separate
 * step.
 */
#include "common/Landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velm::landlock {

namespace {

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;  // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attribute of the newest ABI this code knows; older kernels get the prefix they understand.
struct TRulesetAttr {
  // Field order and widths are the kernel's own layout and must not change.
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// Negative when the kernel has no Landlock or has it disabled.
long Abi() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION); }

std::uint64_t WriteRights(long abi) {
  std::uint64_t write = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                        LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                        LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) write |= kFsRefer;
  if (abi >= 3) write |= kFsTruncate;
  return write;
}

int CreateRuleset(long abi, std::uint64_t handledFs) {
  TRulesetAttr attr{handledFs, 0, 0};
  // The size tells the kernel which fields are present: 8 bytes below ABI 4, 16 from ABI 4 and 24
  // from ABI 6.
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    // Handled rights are denied unless a rule grants them, and AddPathRule grants none for TCP.
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) Fail("landlock_create_ruleset");
  return ruleset;
}

void AddPathRule(int ruleset, const std::string& path, std::uint64_t dirAccess, std::uint64_t fileAccess) {
  // O_PATH needs no read permission on the target. A path that cannot be opened is skipped and so
  // gains no access.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  ::fstat(fd, &st);
  landlock_path_beneath_attr rule{};
  // The kernel refuses a rule that gives directory rights, such as creating files, to a plain
  // file, hence the two masks.
  rule.allowed_access = S_ISDIR(st.st_mode) ? dirAccess : fileAccess;
  rule.parent_fd = fd;
  const long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
  if (added != 0) Fail("landlock_add_rule " + path);
}

}  // namespace velm::landlock
