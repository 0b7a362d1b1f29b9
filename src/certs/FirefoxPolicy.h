// Firefox's enterprise policy file: makes Firefox trust the agent's CA in every profile, new ones included.
//
// The policy holds policies.Certificates.ImportEnterpriseRoots = true and, because Firefox on Linux has no
// operating-system root store to import, the CA file under policies.Certificates.Install. Everything else
// in the file is kept.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velm {

// The policy file: the environment variable VELM_FIREFOX_POLICY_FILE when set (Firefox then counts as
// installed), else /etc/firefox/policies/policies.json when Firefox is installed, else empty.
std::filesystem::path GetFirefoxPolicyFile();

struct TPolicyMerge {
  std::string content;  // the new file, compact JSON
  bool backup = false;  // the old bytes were not a JSON object and must be kept in the backup file
};

// Applies the policy to the bytes of an existing file (nullopt: no file yet). Throws when the document
// has a member of another type where an object is needed (for example "policies": 5).
TPolicyMerge MergeFirefoxPolicy(const std::optional<std::string>& existing, const std::string& caFile);

// Whether the file's bytes already hold the whole policy for caFile (merging would change nothing).
bool FirefoxPolicyHolds(const std::string& bytes, const std::string& caFile);

// The backup name for the policy file on the given local date: "<file>.yyyymmdd.bak".
std::filesystem::path FirefoxPolicyBackupPath(const std::filesystem::path& file, std::time_t when);

// Merges the policy into file (creating its directory), keeping unreadable old content in the backup file.
// The file is replaced in one step, so a failure leaves the old file as it was. Errors are raised as
// "Error trying to set the Firefox policies.json file:\r\n" followed by the reason.
void EnableFirefoxEnterpriseRoots(const std::filesystem::path& file, const std::string& caFile);

// The policy file's bytes without the Install entries that isAgentFile accepts. An Install list left empty
// goes; nullopt when what remains is exactly what the agent writes into a file that did not exist (the file
// is then removed). Bytes that are not a JSON object, or hold no such entry, come back unchanged, as does
// everything the owner wrote (an ImportEnterpriseRoots of their own stays).
std::optional<std::string> WithoutAgentFirefoxPolicy(
    const std::string& bytes, const std::function<bool(const std::string&)>& isAgentFile);

// Applies WithoutAgentFirefoxPolicy to file: replaced in one step, removed (with its directory and that
// one's parent when they are left empty), or left untouched when nothing
// changes or it does not exist. Errors are raised as "Error trying to set the Firefox policies.json
// file:\r\n" followed by the reason.
void RemoveAgentFirefoxPolicy(const std::filesystem::path& file,
                              const std::function<bool(const std::string&)>& isAgentFile);

}  // namespace velm
