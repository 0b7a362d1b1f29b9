#include "misc/NetUtils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace velm {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without its line end; nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::optional<std::uint64_t> ReadNumber(const fs::path& path) {
  auto text = ReadAttribute(path);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

constexpr std::uint64_t kArphrdEther = 1;
constexpr std::uint64_t kArphrdIeee80211 = 801;

// A name split into its text and trailing number, for the natural order of device names.
std::pair<std::string, std::uint64_t> NaturalKey(const std::string& name) {
  std::size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  std::uint64_t number = 0;
  std::from_chars(name.data() + digits, name.data() + name.size(), number);
  return {name.substr(0, digits), number};
}

}  // namespace

std::string TNetUtils::GetMACAddress(const fs::path& sysfs) {
  struct Interface {
    std::uint64_t index;
    fs::path dir;
  };
  std::vector<Interface> interfaces;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfs / "class/net", ec)) {
    if (auto index = ReadNumber(entry.path() / "ifindex")) interfaces.push_back({*index, entry.path()});
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const Interface& a, const Interface& b) { return a.index < b.index; });

  for (const Interface& itf : interfaces) {
    auto type = ReadNumber(itf.dir / "type");
    if (!type || (*type != kArphrdEther && *type != kArphrdIeee80211)) continue;
    if (ReadAttribute(itf.dir / "operstate") != "up") continue;
    auto sent = ReadNumber(itf.dir / "statistics/tx_bytes");
    if (!sent || *sent == 0) continue;
    auto address = ReadAttribute(itf.dir / "address");
    if (!address || address->empty()) continue;
    std::string text = *address;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }
  return {};
}

std::vector<std::string> ListSerialPorts(const fs::path& sysfs, const fs::path& dev) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfs / "class/tty", ec)) {
    const fs::path& dir = entry.path();
    std::error_code linkError;
    // Virtual terminals, pseudo-terminals and the console have no device behind them.
    if (!fs::exists(dir / "device", linkError)) continue;
    if (auto type = ReadNumber(dir / "type"); type && *type == 0) continue;
    const std::string name = dir.filename().string();
    if (!fs::exists(dev / name, linkError)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NaturalKey(a) < NaturalKey(b); });
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back((dev / name).string());
  return paths;
}

}  // namespace velm
