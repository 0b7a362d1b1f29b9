#include "certs/FirefoxPolicy.h"

#include <ctime>
#include <stdexcept>

#include "certs/Vault.h"
#include "common/Json.h"

namespace velm {
namespace {

// Where Firefox may be installed (distribution packages, tarball installs, snap and flatpak).
const char* const kFirefoxInstallDirs[] = {"/usr/lib/firefox",
                                           "/usr/lib/firefox-esr",
                                           "/usr/lib64/firefox",
                                           "/usr/lib64/firefox-esr",
                                           "/opt/firefox",
                                           "/snap/firefox",
                                           "/var/lib/flatpak/app/org.mozilla.firefox"};

json ParsePolicyObject(const std::string& bytes, bool& usable) {
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  usable = doc.is_object();
  return usable ? doc : json::object();
}

}  // namespace

std::filesystem::path GetFirefoxPolicyFile() {
  if (const char* v = std::getenv("VELM_FIREFOX_POLICY_FILE"); v && *v) return v;
  std::error_code ec;
  for (const char* dir : kFirefoxInstallDirs)
    if (std::filesystem::exists(dir, ec)) return "/etc/firefox/policies/policies.json";
  return {};
}

TPolicyMerge MergeFirefoxPolicy(const std::optional<std::string>& existing, const std::string& caFile) {
  TPolicyMerge result;
  bool usable = false;
  json doc = ParsePolicyObject(existing.value_or("{}"), usable);
  result.backup = !usable;

  // ImportEnterpriseRoots: added at the deepest level that is missing; an existing value, whatever it
  // is, stays. A member of another type where an object is needed makes operator[] throw.
  if (!doc.contains("policies")) {
    doc["policies"] = json{{"Certificates", json{{"ImportEnterpriseRoots", true}}}};
  } else if (!doc["policies"].is_object() || !doc["policies"].contains("Certificates")) {
    doc["policies"]["Certificates"] = json{{"ImportEnterpriseRoots", true}};
  } else if (!doc["policies"]["Certificates"].is_object() ||
             !doc["policies"]["Certificates"].contains("ImportEnterpriseRoots")) {
    doc["policies"]["Certificates"]["ImportEnterpriseRoots"] = true;
  }

  // The CA file under Install: appended once; a value that is not a list is left as the owner wrote it.
  json& certificates = doc["policies"]["Certificates"];
  if (!certificates.contains("Install")) {
    certificates["Install"] = json::array({caFile});
  } else if (json& install = certificates["Install"]; install.is_array()) {
    bool present = false;
    for (const json& item : install)
      present = present || (item.is_string() && item.get<std::string>() == caFile);
    if (!present) install.push_back(caFile);
  }
  result.content = doc.dump();
  return result;
}

bool FirefoxPolicyHolds(const std::string& bytes, const std::string& caFile) {
  bool usable = false;
  const json doc = ParsePolicyObject(bytes, usable);
  if (!usable) return false;
  try {
    return MergeFirefoxPolicy(bytes, caFile).content == doc.dump();
  } catch (const std::exception&) {
    return false;
  }
}

std::filesystem::path FirefoxPolicyBackupPath(const std::filesystem::path& file, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char date[16] = {};
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  return file.string() + "." + date + ".bak";
}

void EnableFirefoxEnterpriseRoots(const std::filesystem::path& file, const std::string& caFile) {
  try {
    std::filesystem::create_directories(file.parent_path());
    std::optional<std::string> existing;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) existing = ReadWholeFile(file);
    const TPolicyMerge merged = MergeFirefoxPolicy(existing, caFile);
    if (merged.backup && existing)
      ReplaceFile(FirefoxPolicyBackupPath(file, std::time(nullptr)), *existing, 0644);
    // Written through a temporary file and a rename: a failure at any point keeps the old policy file.
    ReplaceFile(file, merged.content, 0644);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error trying to set the Firefox policies.json file:\r\n") +
                             e.what());
  }
}

std::optional<std::string> WithoutAgentFirefoxPolicy(
    const std::string& bytes, const std::function<bool(const std::string&)>& isAgentFile) {
  bool usable = false;
  json doc = ParsePolicyObject(bytes, usable);
  if (!usable || !doc["policies"].is_object() || !doc["policies"]["Certificates"].is_object()) return bytes;
  json& certificates = doc["policies"]["Certificates"];
  if (!certificates.contains("Install") || !certificates["Install"].is_array()) return bytes;
  json kept = json::array();
  for (const json& item : certificates["Install"])
    if (!item.is_string() || !isAgentFile(item.get<std::string>())) kept.push_back(item);
  if (kept.size() == certificates["Install"].size()) return bytes;
  if (kept.empty()) {
    certificates.erase("Install");
  } else {
    certificates["Install"] = kept;
  }
  // What the agent writes into a new file, with its entries gone: the file was the agent's alone.
  if (doc == json{{"policies", json{{"Certificates", json{{"ImportEnterpriseRoots", true}}}}}})
    return std::nullopt;
  return doc.dump();
}

void RemoveAgentFirefoxPolicy(const std::filesystem::path& file,
                              const std::function<bool(const std::string&)>& isAgentFile) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return;
    const std::string existing = ReadWholeFile(file);
    const std::optional<std::string> rest = WithoutAgentFirefoxPolicy(existing, isAgentFile);
    if (!rest) {
      std::filesystem::remove(file);
      // The directories made for the file (policies/ and firefox/ under /etc), as far as they are empty.
      const std::filesystem::path dir = file.parent_path();
      if (std::filesystem::remove(dir, ec)) std::filesystem::remove(dir.parent_path(), ec);
    } else if (*rest != existing) {
      ReplaceFile(file, *rest, 0644);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error trying to set the Firefox policies.json file:\r\n") +
                             e.what());
  }
}

}  // namespace velm
