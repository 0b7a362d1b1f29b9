/*
 * Holds the process-wide branding and derives the agent's paths from it, next to small text,
 * network and file helpers. The branding comes from the build constants or from SetBranding, and
 * its lower-cased names form both the user data directory and the machine setting path. The
 * installation directory is in turn looked up in the machine setting file. Branding and the data
 * directory override are plain globals without a lock, so they have to be set before threads
 * start.
 */
#include "common/HarUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <stdexcept>

#include "BuildConfig.h"

namespace velm {
namespace {

// Written once by ResolveBranding/SetBranding on the starting thread before other threads exist.
Branding g_branding;
// Lets GetBranding tell a branding that was set from the empty initial one.
bool g_resolved = false;
// Set once by ActForUser at start-up, before other threads exist.
std::filesystem::path g_dataDirOverride;

// A value still equal to its placeholder was not filled in by the build and gives way to the debug
// default.
std::string OrDefault(const char* value, const char* placeholder, const char* debugDefault) {
  return std::strcmp(value, placeholder) == 0 ? debugDefault : value;
}

}  // namespace

std::uint16_t ParseDefaultPort(std::string_view text) {
  unsigned long value = 0;
  std::string s(text);
  char* end = nullptr;
  // strtoul reports overflow through errno and never clears it, so an old error would otherwise
  // make a good port fail.
  errno = 0;
  value = std::strtoul(s.c_str(), &end, 10);
  // The end pointer must reach the terminator: "8080" gives 8080, while "8080x" and "70000" both
  // give 25443.
  if (s.empty() || errno != 0 || *end != '\0' || value == 0 || value > 65535) return 25443;
  return static_cast<std::uint16_t>(value);
}

void ResolveBranding() {
  Branding b;
  b.ProductName = OrDefault(build::kProductName, "{product_name}", "VELM DEBUG MODE");
  b.InternalName = OrDefault(build::kInternalName, "{internal_name}", "velmdebug");
  b.CompanyName = OrDefault(build::kCompanyName, "{company_name}", "COMPANY");
  b.ShortCompanyName = OrDefault(build::kShortCompanyName, "{short_company_name}", "SHORTCOMPANY");
  b.CompanyCountry = OrDefault(build::kCompanyCountry, "{company_country}", "AR");
  b.Website = OrDefault(build::kWebsite, "{website}", "https://www.example.com");
  b.DefaultPort = ParseDefaultPort(build::kDefaultPort);
  g_branding = std::move(b);
  g_resolved = true;
}

void SetBranding(const Branding& branding) {
  g_branding = branding;
  // Keeps the rule that ParseDefaultPort also keeps: the branding in use never has port 0.
  if (g_branding.DefaultPort == 0) g_branding.DefaultPort = 25443;
  g_resolved = true;
}

const Branding& GetBranding() {
  // First use without a start-up call resolves here, so such a call also belongs before other
  // threads.
  if (!g_resolved) ResolveBranding();
  return g_branding;
}

std::string GetVersion() {
  return std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor) + "." +
         std::to_string(build::kVersionPatch) + "." + std::to_string(build::kVersionTweak);
}

std::string GetShortVersion() {
  return std::to_string(build::kVersionMajor) + "." + std::to_string(build::kVersionMinor);
}

std::string LowerAscii(std::string_view text) {
  // Letters are compared by range instead of with tolower, so the process locale cannot change the
  // result and UTF-8 bytes pass through.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr shortens to the text's length, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

std::string Trim(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

void ActForUser(const std::filesystem::path& dataDir) {
  std::string text = dataDir.string();
  // "/home/u/data" becomes "/home/u/data/", and an empty path becomes "/". The override is thus
  // never empty after this call, which is what ActingForUser tests.
  if (text.empty() || text.back() != '/') text += '/';
  g_dataDirOverride = text;
}

bool ActingForUser() { return !g_dataDirOverride.empty(); }

std::filesystem::path GetUserDataDir() {
  if (!g_dataDirOverride.empty()) return g_dataDirOverride;
  std::string base;
  // A variable that is set but empty counts as absent here and in the branches below.
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
    base = v;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
      // The passwd entry is asked only when HOME gives nothing.
      if (passwd* pw = getpwuid(getuid())) h = pw->pw_dir;
    }
    base = h + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const Branding& b = GetBranding();
  // With the debug names and HOME=/home/u this gives
  // "/home/u/.local/share/.shortcompany/velmdebug/". Trailing slashes of the base were dropped
  // above so that none is doubled.
  return std::filesystem::path(base + "/." + LowerAscii(b.ShortCompanyName) + "/" +
                               LowerAscii(b.InternalName) + "/");
}

std::filesystem::path GetMachineConfigPath() {
  if (const char* v = std::getenv("VELM_MACHINE_CONFIG"); v && *v) return v;
  const Branding& b = GetBranding();
  return std::filesystem::path("/etc") / LowerAscii(b.ShortCompanyName) / LowerAscii(b.InternalName) /
         ("v" + std::to_string(build::kVersionMajor)) / "machine.config";
}

std::filesystem::path GetExecutablePath() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; callers get an empty path instead.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::string ReadMachineSetting(const std::string& key, const std::string& def) {
  pugi::xml_document doc;
  // A file that is not well-formed XML ends here too, just like a missing one.
  if (!doc.load_file(GetMachineConfigPath().c_str())) return def;
  pugi::xml_attribute a = doc.document_element().attribute(key.c_str());
  // An attribute that is present but empty yields the empty text, not def.
  return a ? std::string(a.value()) : def;
}

std::filesystem::path GetInstallationDir() {
  // Empty covers a missing file, a missing key and an empty value alike; each falls back to the
  // executable's directory.
  std::string dir = ReadMachineSetting("InstallationDir");
  if (!dir.empty()) {
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  dir = GetExecutablePath().parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool IsIPv4Address(std::string_view text) {
  // Split at the first three dots; the last part keeps any further dots and so fails the digit test.
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    parts[i] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  parts[3] = text;
  // Only the end of the text may carry blanks: "1 .2.3.4" is no address (it once became a wrong one in a
  // certificate).
  while (!parts[3].empty() && parts[3].back() == ' ') parts[3].remove_suffix(1);
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so value stays small and a long run of digits cannot overflow it:
      // "2555" stops at its fourth digit.
      if (value > 255) return false;
    }
  }
  return true;
}

std::string GetHostName() {
  char host[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::vector<std::string> GetLocalIPv4Addresses() {
  std::vector<std::string> out;
  const std::string host = GetHostName();
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With one socket type the resolver does not list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  // Frees the resolver's list on every way out, including an exception from the vector.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      std::string t = Trim(text);
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
  }
  return out;
}

std::vector<std::string> LoadLinesFromFile(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Nothing of the user's is created by a process working for them as root.
    if (ActingForUser()) return lines;
    // The file is created empty so that the user finds it next to the others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failed creation is ignored, as the answer is an empty list either way.
    if (fd >= 0) ::close(fd);
    return lines;
  }
  std::string line;
  while (std::getline(in, line)) {
    // The stream is binary and getline removes only the LF, so "a\r\n" arrives as "a\r" and loses
    // its CR here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string GetCurrentUserName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return std::to_string(getuid());
}

std::string NewGuidText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("Unable to create a GUID: no random source");
  // The upper four bits are replaced and the lower ones stay random: 0xAB becomes 0x4B. In the
  // next line only the top two bits are fixed, so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789ABCDEF";
  std::string s = "{";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 make groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  s += '}';
  return s;
}

std::int64_t RoundHalfEven(double value) {
  // Explicit rather than nearbyint(): the result must not depend on the thread's rounding mode.
  const double floor = std::floor(value);
  // floor rounds towards minus infinity, so diff lies in [0, 1) for negative values too. 2.5 stays
  // 2 because 2 is even, 3.5 goes up to 4, and -2.5 has floor -3, which is odd, and goes up to -2.
  const double diff = value - floor;
  auto result = static_cast<std::int64_t>(floor);
  if (diff > 0.5 || (diff == 0.5 && (result % 2 != 0))) ++result;
  return result;
}

void CreatePrivateDirectories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // The root needs no mkdir, and a path with a trailing slash ends in an empty part.
    if (current.empty() || part == "/" || part.empty()) continue;
    // Each prefix is made in turn, parents first. A directory that already exists is accepted and
    // keeps its mode.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("Unable to create the directory " + current.string() + ": " +
                               std::strerror(errno));
  }
}

}  // namespace velm
