#include "devices/SerialPortName.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <utility>

#include "common/HarUtils.h"

namespace velm {
namespace fs = std::filesystem;
namespace {

// Linux gives pseudo-terminal slaves the majors 136 to 143 (UNIX98_PTY_SLAVE_MAJOR and its range).
constexpr unsigned kPtySlaveFirstMajor = 136, kPtySlaveLastMajor = 143;

std::optional<long> ReadNumber(const fs::path& path) {
  std::ifstream in(path);
  long value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// Letters, then each run of digits as a number: ttyS2 sorts before ttyS10.
std::vector<std::pair<std::string, long>> NaturalKey(const std::string& name) {
  std::vector<std::pair<std::string, long>> key;
  std::size_t i = 0;
  while (i < name.size()) {
    std::string text;
    while (i < name.size() && !std::isdigit(static_cast<unsigned char>(name[i]))) text += name[i++];
    long number = -1;
    if (i < name.size()) {
      number = 0;
      while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && number < 100000000)
        number = number * 10 + (name[i++] - '0');
    }
    key.emplace_back(std::move(text), number);
  }
  return key;
}

bool IsRealSerial(const fs::path& sysfs, const std::string& name) {
  const fs::path dir = sysfs / "class/tty" / name;
  std::error_code ec;
  // Virtual terminals, pseudo-terminals and the console have no device behind them.
  if (name.empty() || !fs::exists(dir / "device", ec)) return false;
  // The 8250 driver registers ttyS0-ttyS31 without hardware; those report UART type 0.
  auto type = ReadNumber(dir / "type");
  return !(type && *type == 0);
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

}  // namespace

std::vector<std::string> ListSerialDevices(const fs::path& sysfs, const fs::path& dev) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfs / "class/tty", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code existsError;
    if (IsRealSerial(sysfs, name) && fs::exists(dev / name, existsError)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NaturalKey(a) < NaturalKey(b); });
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back((dev / name).string());
  return paths;
}

TPortResolution ResolveSerialPort(const std::string& name, const fs::path& sysfs, const fs::path& dev) {
  if (name.empty() || name.find('\0') != std::string::npos) return {TPortResolution::Refused, {}};
  fs::path path;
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
  if (!pty && !IsRealSerial(sysfs, target.filename().string())) return {TPortResolution::Refused, {}};
  return {TPortResolution::Device, target.string()};
}

}  // namespace velm
