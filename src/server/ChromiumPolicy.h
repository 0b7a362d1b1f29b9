// The managed policy of the Chromium-family browsers that lets the machine's approved sites reach the agent
// on loopback (LocalNetworkAccessAllowedForUrls). Those browsers refuse a public site's connection to
// localhost unless the user allowed it when asked; a kiosk or headless browser cannot ask, so a machine
// that approves a site also tells each installed browser to let it through.
//
// The agent owns one file in each browser's managed policy folder and keeps in it only that policy; an
// administrator's own files in the folder are read (by the doctor) and never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velm {

// The policy's name in the browsers' JSON files.
inline constexpr const char* kLocalNetworkAccessPolicy = "LocalNetworkAccessAllowedForUrls";

struct TChromiumBrowser {
  std::string name;                       // "Chromium", "Google Chrome", ...
  std::filesystem::path policyDir;        // its managed policy folder
  std::filesystem::path userConfigDir;    // the folder of its profiles under ~/.config
};

// The Chromium-family browsers installed here (their executable exists), in a fixed order: Chromium,
// Google Chrome, Microsoft Edge, Brave. The environment variable VELM_CHROMIUM_POLICY_ROOT names a
// directory that stands for "/" for both the executables and the policy folders (tests and the package's
// removal in a temporary root use it).
std::vector<TChromiumBrowser> InstalledChromiumBrowsers();

// The agent's policy file in a policy folder: "<package name>-local-network-access.json".
std::filesystem::path AgentChromiumPolicyFile(const std::filesystem::path& policyDir);

// The browsers' URL patterns for a site list entry (host, host:port, host:*, *.domain[:port|:*]): "*." becomes
// "[*.]", an explicit port or ":*" stays, and an entry without a port (the schemes' default ports, as the
// site lists read it) becomes "https://host:443" and "http://host:80", because a pattern without a port
// would match every port.
std::vector<std::string> ChromiumPatternsForSite(const std::string& entry);

// The policy file's new bytes: the patterns of the file (nullopt: no file yet) without the remove list,
// then the add list's patterns that are missing, in order. Other members of the file stay. Throws
// std::runtime_error when the bytes are not a JSON object or the policy is not a list of strings (the file
// is then left to its owner).
std::string MergeChromiumPolicy(const std::optional<std::string>& existing, const std::vector<std::string>& add,
                                const std::vector<std::string>& remove);

// The patterns that a policy file's bytes set; nullopt when the bytes are no JSON object or do not set it.
std::optional<std::vector<std::string>> ChromiumPolicyPatterns(const std::string& bytes);

// Applies MergeChromiumPolicy to the agent's file in the folder (created with its parents, mode 0644; the
// file replaced in one step). Throws std::runtime_error naming the file and the reason.
void UpdateChromiumPolicyFile(const std::filesystem::path& policyDir, const std::vector<std::string>& add,
                              const std::vector<std::string>& remove);

}  // namespace velm
