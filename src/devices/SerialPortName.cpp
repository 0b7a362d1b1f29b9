/*
 * Turns a port name into the path of a serial device, or into Missing or Refused. The name is read
 * as COM<n>, as an entry of dev or as an absolute path. Links are then resolved, and the target
 * must be a character device that is either a pseudo-terminal slave or accepted by
 * IsRealSerialPort.
 */
#include "devices/SerialPortName.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <utility>

#include "common/HarUtils.h"
#include "common/SerialPorts.h"

namespace velm {
namespace fs = std::filesystem;
namespace {

// Linux gives pseudo-terminal slaves the majors 136 to 143 (UNIX98_PTY_SLAVE_MAJOR and its range).
constexpr unsigned kPtySlaveFirstMajor = 136, kPtySlaveLastMajor = 143;

// The n of "COM<n>" (any letter case), or 0 when name has another form.
long ComNumber(const std::string& name) {
  // At most five digits can follow the prefix, so n stays within 99999 and cannot overflow.
  if (name.size() < 4 || name.size() > 8 || !EqualsIgnoreCaseAscii(name.substr(0, 3), "COM")) return 0;
  long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace

std::vector<std::string> ListSerialDevices(const fs::path& sysfs, const fs::path& dev) {
  return ListSerialPorts(sysfs, dev);
}

TPortResolution ResolveSerialPort(const std::string& name, const fs::path& sysfs, const fs::path& dev) {
  // C calls such as stat end a path at the first NUL, so they would see a shorter name than the
  // one given.
  if (name.empty() || name.find('\0') != std::string::npos) return {TPortResolution::Refused, {}};
  fs::path path;
  // Numbers count from 1 in listing order: with two ports, COM2 is ports[1] and COM3 is Missing.
  // COM0 gives 0 and is looked up in dev as a plain name.
  if (const long n = ComNumber(name); n > 0) {
    const std::vector<std::string> ports = ListSerialDevices(sysfs, dev);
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
  const unsigned major = ::major(info.st_rdev);
  const bool pty = major >= kPtySlaveFirstMajor && major <= kPtySlaveLastMajor;
  // The resolved file name is checked, not the one given, so a link is judged by its target.
  if (!pty && !IsRealSerialPort(sysfs, target.filename().string())) return {TPortResolution::Refused, {}};
  return {TPortResolution::Device, target.string()};
}

}  // namespace velm
