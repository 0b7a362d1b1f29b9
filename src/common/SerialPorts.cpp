#include "common/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <utility>

namespace velm {
namespace fs = std::filesystem;
namespace {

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

}  // namespace

bool IsRealSerialPort(const fs::path& sysfs, const std::string& name) {
  const fs::path dir = sysfs / "class/tty" / name;
  std::error_code ec;
  // Virtual terminals, pseudo-terminals and the console have no device behind them.
  if (name.empty() || !fs::exists(dir / "device", ec)) return false;
  // The 8250 driver registers ttyS0-ttyS31 without hardware; those report UART type 0. A ttyS port whose
  // type cannot be read is not known to have a UART either: offering it would only fail when opened.
  auto type = ReadNumber(dir / "type");
  if (!type) return name.rfind("ttyS", 0) != 0;
  return *type != 0;
}

std::vector<std::string> ListSerialPorts(const fs::path& sysfs, const fs::path& dev) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfs / "class/tty", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code existsError;
    if (IsRealSerialPort(sysfs, name) && fs::exists(dev / name, existsError)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NaturalKey(a) < NaturalKey(b); });
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back((dev / name).string());
  return paths;
}

}  // namespace velm
