/*
 * Turns a port name into a parallel device and opens it for writing. The device list is read from
 * sysfs on each open and keeps only names that also exist under /dev, so an LPTn number is a
 * position in the current list and can shift when a printer is plugged in or removed. Other names
 * are resolved through their links first. Whichever way the path was found, the opened descriptor
 * is checked before the caller gets it, and the caller then has to close it.
 */
#include "jobs/PortDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace velm {

namespace {

// Name order with runs of digits compared by value (ttyS2 before ttyS10).
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // At most 18 digits are converted: that fits the type, so stoull does not throw on a long
      // run of digits.
      const unsigned long long x = std::stoull(a.substr(i, std::min<std::size_t>(ei - i, 18)));
      const unsigned long long y = std::stoull(b.substr(j, std::min<std::size_t>(ej - j, 18)));
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // All compared parts were equal, so the name with less left comes first: lp before lp0.
  return a.size() - i < b.size() - j;
}

std::vector<std::string> ClassDevices(const std::filesystem::path& dir, const std::string& devPrefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a class directory that does not exist gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (std::filesystem::exists(entry.path() / "device", ec))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end(), NaturalLess);
  std::vector<std::string> out;
  for (const auto& name : names)
    if (std::filesystem::exists(devPrefix + name, ec)) out.push_back(devPrefix + name);
  return out;
}

// "PREFIXn" (letter case ignored, n >= 1) -> n; 0 otherwise.
std::size_t AliasNumber(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size()) return 0;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return 0;
  std::size_t n = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    // The limit is tested before the multiplication, so n stays at 10009 or less and cannot
    // overflow.
    if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 1000) return 0;
    n = n * 10 + static_cast<std::size_t>(name[i] - '0');
  }
  return n;
}

// The device path a port name stands for; empty when it names nothing we may open.
std::string DevicePath(const std::string& name, const std::string& alias,
                       const std::vector<std::string>& devices) {
  // With the devices /dev/lp0 and /dev/usb/lp0, "lpt2" gives /dev/usb/lp0; "LPT3" gives an empty
  // path and is not tried as a file name.
  if (const std::size_t n = AliasNumber(name, alias); n > 0) return n <= devices.size() ? devices[n - 1] : "";
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(name, ec);
  if (ec || real.string().rfind("/dev/", 0) != 0) return {};
  return real.string();
}

bool IsCharDevice(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode); }

}  // namespace

std::vector<std::string> ListParallelDevices(const std::filesystem::path& sysfs) {
  std::vector<std::string> out = ClassDevices(sysfs / "class/lp", "/dev/");
  for (const auto& usb : ClassDevices(sysfs / "class/usbmisc", "/dev/usb/"))
    if (usb.rfind("/dev/usb/lp", 0) == 0) out.push_back(usb);
  return out;
}

int OpenParallelPort(const std::string& name) {
  const std::string path = DevicePath(name, "LPT", ListParallelDevices());
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // lp (major 6) and USB printer class devices (major 180) only.
  if (!IsCharDevice(fd, st) || (major(st.st_rdev) != 6 && major(st.st_rdev) != 180)) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = ENODEV;
    return -1;
  }
  return fd;
}

}  // namespace velm
