/*
 * Picks one network interface and returns its hardware address as text. The numbered entries under
 * class/net are gathered and sorted by index, then tested in turn until one passes every check.
 * Both read helpers give an empty optional on failure, so an interface that vanishes midway is
 * passed over.
 */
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
  // The whole text must be a decimal number that fits: "12" gives 12, while "12a", "-1" and an
  // empty line give nothing.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

constexpr std::uint64_t kArphrdEther = 1;
constexpr std::uint64_t kArphrdIeee80211 = 801;

}  // namespace

std::string TNetUtils::GetMACAddress(const fs::path& sysfs) {
  struct Interface {
    std::uint64_t index;
    fs::path dir;
  };
  std::vector<Interface> interfaces;
  std::error_code ec;
  // Entries without a readable index are left out. A missing directory only sets ec, which leaves
  // the list empty.
  for (const auto& entry : fs::directory_iterator(sysfs / "class/net", ec)) {
    if (auto index = ReadNumber(entry.path() / "ifindex")) interfaces.push_back({*index, entry.path()});
  }
  std::sort(interfaces.begin(), interfaces.end(),
            [](const Interface& a, const Interface& b) { return a.index < b.index; });

  for (const Interface& itf : interfaces) {
    auto type = ReadNumber(itf.dir / "type");
    if (!type || (*type != kArphrdEther && *type != kArphrdIeee80211)) continue;
    // An attribute that could not be read compares unequal to "up", so it rejects the interface
    // too.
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

}  // namespace velm
