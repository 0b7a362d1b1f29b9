/*
 * Finds the installed browsers, turns site list entries into URL patterns and keeps a pattern list
 * in one JSON file per policy folder. UpdateChromiumPolicyFile reads that file, passes its bytes
 * through MergeChromiumPolicy, which touches no disk, and replaces the file with the result.
 * Reading patterns back answers nullopt for unusable bytes, while merging throws, so that a file
 * it cannot interpret is not overwritten.
 */
#include "server/ChromiumPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/HarUtils.h"
#include "common/Json.h"

namespace velm {
namespace {

// Executables and policyDir must be absolute, because UnderRoot cuts off their first character,
// and each row needs both executables, because a null one would reach the path constructor.
struct TBrowserPlace {
  const char* name;
  const char* executables[2];  // any of them marks the browser as installed
  const char* policyDir;
  const char* userConfig;  // under ~/.config
};

// The managed policy folders that each browser reads on Linux.
const TBrowserPlace kBrowsers[] = {
    {"Chromium", {"/usr/bin/chromium", "/usr/bin/chromium-browser"}, "/etc/chromium/policies/managed",
     "chromium"},
    {"Google Chrome", {"/opt/google/chrome/chrome", "/usr/bin/google-chrome"}, "/etc/opt/chrome/policies/managed",
     "google-chrome"},
    {"Microsoft Edge", {"/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge"},
     "/etc/opt/edge/policies/managed", "microsoft-edge"},
    {"Brave", {"/opt/brave.com/brave/brave", "/usr/bin/brave-browser"}, "/etc/brave/policies/managed",
     "BraveSoftware/Brave-Browser"},
};

std::filesystem::path UnderRoot(const char* path) {
  const char* root = std::getenv("VELM_CHROMIUM_POLICY_ROOT");
  if (!root || !*root) return path;
  // The leading slash has to go: appending an absolute path with "/" would discard root. With root
  // "/tmp/r", "/usr/bin/chromium" becomes "/tmp/r/usr/bin/chromium".
  return std::filesystem::path(root) / std::string_view(path).substr(1);
}

std::filesystem::path UserConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config";
}

std::runtime_error PolicyError(const std::filesystem::path& file, const std::string& why) {
  return std::runtime_error("Unable to write the browser policy " + file.string() + ": " + why);
}

}  // namespace

std::vector<TChromiumBrowser> InstalledChromiumBrowsers() {
  std::vector<TChromiumBrowser> found;
  std::error_code ec;
  for (const TBrowserPlace& place : kBrowsers) {
    const bool installed = std::any_of(std::begin(place.executables), std::end(place.executables),
                                       [&](const char* exe) { return std::filesystem::exists(UnderRoot(exe), ec); });
    // Only the policy folder moves under the substitute root; the profile folder stays the calling
    // user's own.
    if (installed) found.push_back({place.name, UnderRoot(place.policyDir), UserConfigDir() / place.userConfig});
  }
  return found;
}

std::filesystem::path AgentChromiumPolicyFile(const std::filesystem::path& policyDir) {
  return policyDir / (LowerAscii(GetBranding().InternalName) + "-local-network-access.json");
}

std::vector<std::string> ChromiumPatternsForSite(const std::string& entry) {
  std::string host = entry;
  std::string port;
  // A bracketed IPv6 host holds colons of its own: the port starts after its "]".
  const std::size_t searchFrom = host.empty() || host.front() != '[' ? 0 : host.find(']');
  // For "[::1]:8443" the search starts at the "]" and finds the colon after it, giving host
  // "[::1]" and port "8443". For "[::1]" it finds none, so the port stays empty.
  if (const std::size_t colon = host.find(':', searchFrom == std::string::npos ? 0 : searchFrom);
      colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.erase(colon);
  }
  // Rewritten only after the port is split off, so the brackets added here cannot be taken for an
  // IPv6 host. "*.example.com:8443" ends as "[*.]example.com:8443".
  if (host.rfind("*.", 0) == 0) host = "[*.]" + host.substr(2);
  if (!port.empty()) return {host + ":" + port};
  return {"https://" + host + ":443", "http://" + host + ":80"};
}

std::optional<std::vector<std::string>> ChromiumPolicyPatterns(const std::string& bytes) {
  // With exceptions off, malformed bytes give a discarded value, which is not an object and so
  // ends in nullopt below.
  const json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains(kLocalNetworkAccessPolicy)) return std::nullopt;
  const json& list = doc[kLocalNetworkAccessPolicy];
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> patterns;
  for (const json& item : list)
    if (item.is_string()) patterns.push_back(item.get<std::string>());
  return patterns;
}

std::string MergeChromiumPolicy(const std::optional<std::string>& existing, const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) {
  // No file counts as an empty object, but an existing file of zero bytes does not parse and is
  // refused below.
  json doc = json::parse(existing.value_or("{}"), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) throw std::runtime_error("it holds no JSON object");
  json list = doc.contains(kLocalNetworkAccessPolicy) ? doc[kLocalNetworkAccessPolicy] : json::array();
  if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json& i) { return i.is_string(); }))
    throw std::runtime_error(std::string(kLocalNetworkAccessPolicy) + " is not a list of texts");
  std::vector<std::string> patterns;
  for (const json& item : list) {
    const std::string pattern = item.get<std::string>();
    // Removal comes before adding, so a pattern in both lists ends up present, at the end of the
    // list.
    if (std::find(remove.begin(), remove.end(), pattern) == remove.end()) patterns.push_back(pattern);
  }
  // Searching the growing list also drops repeats within add, so applying the same add list twice
  // leaves the patterns unchanged.
  for (const std::string& pattern : add)
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(pattern);
  doc[kLocalNetworkAccessPolicy] = patterns;
  return doc.dump(2) + "\n";
}

void UpdateChromiumPolicyFile(const std::filesystem::path& policyDir, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove) {
  const std::filesystem::path file = AgentChromiumPolicyFile(policyDir);
  std::optional<std::string> existing;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that exists but cannot be opened must stop here; treated as absent, it would be
    // replaced and its other members lost.
    if (!in) throw PolicyError(file, "it cannot be read");
    existing = bytes.str();
  }
  std::string content;
  try {
    // Merging comes before any change on disk, so refused content leaves both folder and file as
    // they were.
    content = MergeChromiumPolicy(existing, add, remove);
  } catch (const std::exception& e) {
    throw PolicyError(file, e.what());
  }
  std::filesystem::create_directories(policyDir, ec);
  if (ec) throw PolicyError(file, ec.message());
  try {
    // The browsers run as every user: the policy is for all of them to read.
    ReplaceFileAtomically(file, content, 0644);
  } catch (const std::exception& e) {
    throw PolicyError(file, e.what());
  }
}

}  // namespace velm
