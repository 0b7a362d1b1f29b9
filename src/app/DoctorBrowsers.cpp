// The Chromium-family browsers' side of the health check: whether their managed policy lets the approved
// sites reach the agent on loopback, and what the user's profiles decided for those sites.
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "app/DoctorChecks.h"
#include "common/HarUtils.h"
#include "common/Json.h"
#include "server/ChromiumPolicy.h"
#include "server/SiteLists.h"
#include "server/WhiteListForm.h"

namespace velm::doctor {
namespace {

// A profile's Preferences file is a few hundred KiB; anything far beyond that is not read.
constexpr std::uintmax_t kMaxPreferencesBytes = 32u << 20;
// Policy files are small; the limit keeps a stray large file in the folder from being read whole.
constexpr std::uintmax_t kMaxPolicyBytes = 4u << 20;

// The content settings under which Chromium records the user's answer to its local network question
// (the name changed between versions; 156 keeps all three).
const char* const kDecisionSettings[] = {"loopback_network", "local_network_access", "local_network"};

std::optional<std::string> ReadSmallFile(const std::filesystem::path& file, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return std::nullopt;
  return bytes.str();
}

// The approved sites of this user: their own allow list and the machine's, without blank lines or repeats.
// Nothing is created (the doctor only looks).
std::vector<std::string> ApprovedSites() {
  std::vector<std::string> lines;
  std::error_code ec;
  if (std::filesystem::exists(AllowListPath(), ec)) {
    std::ifstream in(AllowListPath(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  for (std::string& line : ReadMachineSiteList()) lines.push_back(std::move(line));
  std::vector<std::string> sites;
  for (const std::string& line : lines) {
    const std::string site = LowerAscii(Trim(line));
    if (!site.empty() && std::find(sites.begin(), sites.end(), site) == sites.end()) sites.push_back(site);
  }
  return sites;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

void CheckPolicy(const TChromiumBrowser& browser, const std::vector<std::string>& approved,
                 std::vector<TDoctorCheck>& out) {
  // The policy files in name order; the browser lets the last of them that sets the policy decide.
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(browser.policyDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::vector<std::filesystem::path> setters;
  std::vector<std::string> patterns;
  for (const std::filesystem::path& file : files) {
    const std::optional<std::string> bytes = ReadSmallFile(file, kMaxPolicyBytes);
    if (!bytes) continue;
    if (std::optional<std::vector<std::string>> found = ChromiumPolicyPatterns(*bytes)) {
      setters.push_back(file);
      patterns = std::move(*found);
    }
  }
  const std::filesystem::path agentFile = AgentChromiumPolicyFile(browser.policyDir);
  if (setters.size() > 1) {
    for (const std::filesystem::path& file : setters) {
      if (file == setters.back()) continue;
      out.push_back({"browser policy", file.string(), CheckStatus::Warning,
                     std::string(kLocalNetworkAccessPolicy) + " is set here and in " + setters.back().string() +
                         ": " + browser.name + " takes only the last file's list (merge them into one)"});
    }
  }

  if (approved.empty()) {
    out.push_back({"browser policy", browser.name, CheckStatus::Info,
                   "no approved sites to let through to the agent"});
    return;
  }
  const bool everything = std::find(patterns.begin(), patterns.end(), "*") != patterns.end();
  std::vector<std::string> missing;
  for (const std::string& site : approved) {
    if (everything) break;
    for (const std::string& pattern : ChromiumPatternsForSite(site))
      if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
        missing.push_back(site);
        break;
      }
  }
  const std::string where = setters.empty() ? browser.policyDir.string() : setters.back().string();
  if (missing.empty()) {
    out.push_back({"browser policy", browser.name, CheckStatus::Ok,
                   "lets every approved site reach the agent (" + where + ")"});
  } else {
    out.push_back({"browser policy", browser.name, CheckStatus::Warning,
                   "a public site's page is refused the agent unless the user allows it when " + browser.name +
                       " asks: " + Joined(missing) + " (none in " + kLocalNetworkAccessPolicy + " of " + where +
                       "; as root: velm --allow-site=SITE --system)"});
  }
}

// The site of a content setting's primary pattern ("https://shop.example:443"), as the lists name it: the
// schemes' default ports are left out, as in a page's origin.
std::string SiteOfPattern(std::string pattern) {
  for (const char* defaultPort : {"https://*:443", "http://*:80"}) {
    const std::string_view text(defaultPort);
    const std::string scheme(text.substr(0, text.find('*')));
    const std::string port(text.substr(text.find('*') + 1));
    if (pattern.rfind(scheme, 0) == 0 && pattern.size() > port.size() &&
        pattern.compare(pattern.size() - port.size(), port.size(), port) == 0)
      pattern.erase(pattern.size() - port.size());
  }
  return SiteOfOrigin(pattern);
}

void CheckProfiles(const TChromiumBrowser& browser, const std::vector<std::string>& approved,
                   std::vector<TDoctorCheck>& out) {
  std::error_code ec;
  std::vector<std::filesystem::path> profiles;
  for (std::filesystem::directory_iterator it(browser.userConfigDir, ec), end; !ec && it != end; it.increment(ec))
    if (std::filesystem::is_regular_file(it->path() / "Preferences", ec)) profiles.push_back(it->path());
  std::sort(profiles.begin(), profiles.end());
  const std::set<std::string> approvedSet(approved.begin(), approved.end());
  for (const std::filesystem::path& profile : profiles) {
    const std::optional<std::string> bytes = ReadSmallFile(profile / "Preferences", kMaxPreferencesBytes);
    if (!bytes) continue;
    const json prefs = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    const json exceptions = JsonObject(JsonObject(JsonObject(prefs, "profile"), "content_settings"), "exceptions");
    std::set<std::string> shown;
    for (const char* setting : kDecisionSettings) {
      const json decisions = JsonObject(exceptions, setting);
      if (!decisions.is_object()) continue;
      for (const auto& [key, value] : decisions.items()) {
        const std::string site = SiteOfPattern(key.substr(0, key.find(',')));
        const std::vector<std::string> candidates = SiteCandidates(site.empty() ? "" : "http://" + site);
        const bool isApproved = std::any_of(candidates.begin(), candidates.end(),
                                            [&](const std::string& c) { return approvedSet.count(c) != 0; });
        if (!isApproved || !shown.insert(site).second) continue;
        const std::int64_t decision = JsonInt(value, "setting", 0);
        const std::string item = browser.name + " profile " + profile.filename().string();
        if (decision == 1)
          out.push_back({"browser profile", item, CheckStatus::Ok, "the user allowed " + site + " to reach the agent"});
        else if (decision == 2)
          out.push_back({"browser profile", item, CheckStatus::Warning,
                         "the user refused " + site + " access to this device's local network, so its pages cannot "
                         "reach the agent: allow \"Local network access\" in the site's settings"});
        else
          out.push_back({"browser profile", item, CheckStatus::Info, "the browser asks before " + site +
                                                                     " may reach the agent"});
      }
    }
  }
}

}  // namespace

void CheckBrowserPolicies(std::vector<TDoctorCheck>& out) {
  const std::vector<TChromiumBrowser> browsers = InstalledChromiumBrowsers();
  if (browsers.empty()) {
    out.push_back({"browser policy", "Chromium-family", CheckStatus::Info, "no Chromium-family browser installed"});
    return;
  }
  const std::vector<std::string> approved = ApprovedSites();
  for (const TChromiumBrowser& browser : browsers) {
    CheckPolicy(browser, approved, out);
    CheckProfiles(browser, approved, out);
  }
}

}  // namespace velm::doctor
