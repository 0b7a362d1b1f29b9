#include "common/SerialPortOpen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/HarUtils.h"
#include "common/SerialPorts.h"

namespace velm {
namespace fs = std::filesystem;
namespace {

// Linux gives pseudo-terminal slaves the majors 136 to 143 (UNIX98_PTY_SLAVE_MAJOR and its range), 256
// minors each; the master of pty n is a /dev/ptmx descriptor whose fdinfo says "tty-index: n".
constexpr unsigned kPtySlaveFirstMajor = 136, kPtySlaveLastMajor = 143;

bool IsPtySlave(unsigned long long device) {
  const unsigned m = ::major(device);
  return m >= kPtySlaveFirstMajor && m <= kPtySlaveLastMajor;
}

unsigned long long PtyIndex(unsigned long long device) {
  return (::major(device) - kPtySlaveFirstMajor) * 256ULL + ::minor(device);
}

// The n of "COM<n>" (any letter case), or 0 when name has another form.
long ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 8 || !EqualsIgnoreCaseAscii(name.substr(0, 3), "COM")) return 0;
  long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The numeric entries of a /proc directory (processes, or descriptors of one).
std::vector<std::string> NumericEntries(const fs::path& dir) {
  std::vector<std::string> names;
  DirPtr handle(::opendir(dir.c_str()));
  if (!handle) return names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) names.push_back(name);
  }
  return names;
}

// The controlling terminal of a process (field 7 of its stat line, in the kernel's encoding), or -1.
long long ControllingTerminal(const fs::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may hold anything: the fields start after its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long long ppid = 0, group = 0, session = 0, tty = -1;
  if (!(fields >> state >> ppid >> group >> session >> tty)) return -1;
  return tty;
}

// The kernel's tty_nr encoding of a device number (major in bits 8-19, minor in 0-7 and 20-31).
long long TtyNumber(unsigned long long device) {
  const unsigned long long minor = ::minor(device), major = ::major(device);
  return static_cast<long long>((minor & 0xff) | (major << 8) | ((minor & ~0xffULL) << 12));
}

// The "tty-index" of a /dev/ptmx descriptor's fdinfo, or -1.
long long MasterIndex(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("tty-index:", 0) == 0) {
      try {
        return std::stoll(line.substr(10));
      } catch (const std::exception&) {
        return -1;
      }
    }
  return -1;
}

TSerialOpen Outcome(TSerialOpen::Outcome outcome, std::string path, std::string reason) {
  TSerialOpen result;
  result.outcome = outcome;
  result.path = std::move(path);
  result.reason = std::move(reason);
  return result;
}

}  // namespace

TPortFd::~TPortFd() {
  if (fd_ >= 0) ::close(fd_);
}

TPortFd& TPortFd::operator=(TPortFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

TPortResolution ResolveSerialPort(const std::string& name, const fs::path& sysfs, const fs::path& dev) {
  if (name.empty() || name.find('\0') != std::string::npos) return {TPortResolution::Refused, {}};
  fs::path path;
  if (const long n = ComNumber(name); n > 0) {
    const std::vector<std::string> ports = ListSerialPorts(sysfs, dev);
    if (static_cast<std::size_t>(n) > ports.size()) return {TPortResolution::Missing, {}};
    path = ports[static_cast<std::size_t>(n - 1)];
  } else if (name.find('/') == std::string::npos) {
    if (name == "." || name == "..") return {TPortResolution::Refused, {}};
    path = dev / name;
  } else {
    path = name;
    if (!path.is_absolute()) return {TPortResolution::Refused, {}};
  }

  // Decide on what the name finally points at, so a link cannot lead anywhere else.
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return {TPortResolution::Missing, {}};
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return {TPortResolution::Missing, {}};
  if (!S_ISCHR(info.st_mode)) return {TPortResolution::Refused, {}};
  if (!IsPtySlave(info.st_rdev) && !IsRealSerialPort(sysfs, target.filename().string()))
    return {TPortResolution::Refused, {}};
  return {TPortResolution::Device, target.string()};
}

bool PseudoTerminalInUse(unsigned long long device, const fs::path& proc) {
  const long long tty = TtyNumber(device);
  const long long index = static_cast<long long>(PtyIndex(device));
  const std::string self = std::to_string(::getpid());
  for (const std::string& pid : NumericEntries(proc)) {
    const fs::path process = proc / pid;
    // Some session's terminal, this process's own included: typing there is the user's.
    if (ControllingTerminal(process / "stat") == tty) return true;
    if (pid == self) continue;
    bool slave = false, master = false;
    for (const std::string& fd : NumericEntries(process / "fd")) {
      struct stat info {};
      if (::stat((process / "fd" / fd).c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
      if (info.st_rdev == device) slave = true;
      // /dev/ptmx (5, 2) descriptors are masters; which pty each serves is in its fdinfo.
      else if (::major(info.st_rdev) == 5 && ::minor(info.st_rdev) == 2 &&
               MasterIndex(process / "fdinfo" / fd) == index)
        master = true;
    }
    if (slave && !master) return true;
  }
  return false;
}

TSerialOpen OpenSerialDevice(const std::string& name, const fs::path& sysfs, const fs::path& dev,
                             const fs::path& proc) {
  const TPortResolution resolved = ResolveSerialPort(name, sysfs, dev);
  if (resolved.kind == TPortResolution::Refused)
    return Outcome(TSerialOpen::Refused, {}, "it is not a serial port");
  if (resolved.kind == TPortResolution::Missing) return Outcome(TSerialOpen::Missing, {}, "no such port");
  const std::string& path = resolved.path;

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Outcome(TSerialOpen::Missing, path, std::strerror(errno));
  if (IsPtySlave(info.st_rdev) && PseudoTerminalInUse(info.st_rdev, proc))
    return Outcome(TSerialOpen::Refused, path, "it is a terminal in use");

  TPortFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    switch (error) {
      case EACCES:
      case EPERM:
      case EROFS:
        return Outcome(TSerialOpen::Denied, path, std::strerror(error));
      case EBUSY:  // TIOCEXCL of another opener
        return Outcome(TSerialOpen::Busy, path, std::strerror(error));
      default:  // gone between the look and the open, or not ready yet (a pty whose master went: EIO)
        return Outcome(TSerialOpen::Missing, path, std::strerror(error));
    }
  }
  // The device under the descriptor is the one that was checked.
  struct stat opened {};
  if (::fstat(fd.Get(), &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != info.st_rdev)
    return Outcome(TSerialOpen::Missing, path, "the device changed while it was opened");
  // Sessions and print jobs take the same lock: the second opener finds the port busy.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    return Outcome(TSerialOpen::Busy, path, "the port is in use by another program or session");
  if (::ioctl(fd.Get(), TIOCEXCL) != 0 && errno != ENOTTY)
    return Outcome(TSerialOpen::Busy, path, std::string("TIOCEXCL: ") + std::strerror(errno));
  TSerialOpen result = Outcome(TSerialOpen::Opened, path, {});
  result.fd = std::move(fd);
  return result;
}

}  // namespace velm
