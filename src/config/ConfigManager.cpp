#include "config/ConfigManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/HarUtils.h"
#include "config/SecretService.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// The one document of the process. mutex guards doc, path and the secrets below: readers run on the main
// loop and on I/O threads (the HTTP client reads the proxy keys) while the main loop may write. It is held
// across a Secret Service call (bounded by TSecretService::kDeadline) while writing, so that the file and
// the service never disagree.
std::mutex g_mutex;
pugi::xml_document g_doc;
std::filesystem::path g_path;
bool g_open = false;
// The values of the settings whose file attribute is the marker, as read from or written to the Secret
// Service, so that the service is asked once per value; and the settings whose failed lookup was logged.
std::map<std::string, std::string> g_secrets;
std::set<std::string> g_warned;

// The passwords: the proxy's, a supplied vault's and the user's own vault's.
constexpr const char* kSecretKeys[] = {"ProxyPass", "VaultPassword", "CAVaultPassword"};

bool KeptInSecretService(const std::string& key) {
  for (const char* secret : kSecretKeys)
    if (key == secret) return true;
  return false;
}

bool IsMarker(const char* value) { return std::string(value) == TConfigManager::kSecretServiceMarker; }

pugi::xml_node Root() {
  pugi::xml_node root = g_doc.document_element();
  if (!root) root = g_doc.append_child("CONFIG");
  return root;
}

// Writes the whole document through a new temporary file beside the target, renamed over it, so that a crash
// never leaves half a file and no leftover file or link is reused. 0600: the file holds proxy credentials.
void Flush() {
  std::ostringstream out;
  g_doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  // A read-only target must fail like the platform's file error, not be silently replaced.
  if (::access(g_path.c_str(), F_OK) == 0 && ::access(g_path.c_str(), W_OK) != 0)
    throw std::runtime_error("Cannot write the file " + g_path.string() + ": " + std::strerror(EACCES));
  ReplaceFileAtomically(g_path, out.str(), 0600);
}

// Moves the passwords still in the clear in the document (older files, or a service that was missing when
// they were written) to the Secret Service when it can be used. Runs before each save. g_mutex held.
void MoveClearSecrets() {
  pugi::xml_node root = g_doc.document_element();
  for (const char* key : kSecretKeys) {
    pugi::xml_attribute a = root.attribute(key);
    if (!a || !*a.value() || IsMarker(a.value())) continue;
    std::string why;
    if (TSecretService::Store(g_path, key, a.value(), why) != TSecretService::TResult::Ok) return;
    g_secrets[key] = a.value();
    a.set_value(TConfigManager::kSecretServiceMarker);
  }
}

// Removes the Secret Service's copy of a setting whose attribute held the marker. g_mutex held.
void ClearStoredSecret(const std::string& key) {
  g_secrets.erase(key);
  std::string why;
  if (TSecretService::Clear(g_path, key, why) != TSecretService::TResult::Ok)
    logger().Warning("The setting " + key + " could not be removed from the Secret Service: " + why);
}

void OpenLocked(const std::filesystem::path& file) {
  g_secrets.clear();
  g_warned.clear();
  g_doc.reset();
  g_path = file;
  g_open = true;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  pugi::xml_parse_result result = g_doc.load_file(file.c_str());
  if (!result) {
    g_doc.reset();
    throw std::runtime_error("The configuration file " + file.string() + " is not valid XML: " +
                             result.description() + " at offset " + std::to_string(result.offset));
  }
}

}  // namespace

void TConfigManager::Open() {
  const std::filesystem::path dir = GetUserDataDir();
  CreatePrivateDirectories(dir);
  OpenFile(dir / (LowerAscii(GetBranding().InternalName) + ".config"));
}

void TConfigManager::OpenFile(const std::filesystem::path& file) {
  std::lock_guard lock(g_mutex);
  OpenLocked(file);
}

std::filesystem::path TConfigManager::FilePath() {
  std::lock_guard lock(g_mutex);
  return g_path;
}

std::string TConfigManager::ReadString(const std::string& key, const std::string& def) {
  std::filesystem::path file;
  {
    std::lock_guard lock(g_mutex);
    pugi::xml_attribute a = g_doc.document_element().attribute(key.c_str());
    if (!a) return def;
    if (!KeptInSecretService(key) || !IsMarker(a.value())) return a.value();
    if (auto known = g_secrets.find(key); known != g_secrets.end()) return known->second;
    file = g_path;
  }
  // Asked without the lock: a slow service holds up only this reader.
  std::string value;
  std::string why;
  const TSecretService::TResult result = TSecretService::Lookup(file, key, value, why);
  std::lock_guard lock(g_mutex);
  if (result == TSecretService::TResult::Ok) {
    pugi::xml_attribute a = g_doc.document_element().attribute(key.c_str());
    // Kept only while the document still says so (a write may have come in between).
    if (g_path == file && a && IsMarker(a.value())) g_secrets[key] = value;
    return value;
  }
  if (g_warned.insert(key).second)
    logger().Warning("The setting " + key + " is kept in the Secret Service, which " +
                     (result == TSecretService::TResult::NotFound ? std::string("no longer has it")
                                                                  : "cannot be used: " + why) +
                     ". It counts as empty until it is entered again.");
  return def;
}

std::int32_t TConfigManager::ReadInteger(const std::string& key, std::int32_t def) {
  const std::string text = ReadString(key, {});
  const std::string t = Trim(text);
  std::int32_t value = 0;
  const char* b = t.data();
  if (!t.empty() && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return def;
  return value;
}

bool TConfigManager::ReadBool(const std::string& key, bool def) {
  const std::string v = LowerAscii(ReadString(key, {}));
  if (v == "true") return true;
  if (v == "false") return false;
  return def;
}

void TConfigManager::WriteString(const std::string& key, const std::string& value) {
  std::lock_guard lock(g_mutex);
  if (!g_open) throw std::logic_error("The configuration store is not open");
  pugi::xml_node root = Root();
  pugi::xml_attribute a = root.attribute(key.c_str());
  if (KeptInSecretService(key)) {
    const bool stored = a && IsMarker(a.value());
    if (stored && g_secrets.count(key) && g_secrets[key] == value) return;
    if (!stored && a && value == a.value()) return;
    if (!a) a = root.append_attribute(key.c_str());
    if (value.empty()) {
      if (stored) ClearStoredSecret(key);
      a.set_value("");
    } else {
      std::string why;
      if (TSecretService::Store(g_path, key, value, why) == TSecretService::TResult::Ok) {
        g_secrets[key] = value;
        a.set_value(kSecretServiceMarker);
      } else {
        // No usable service: the private file keeps the value, as it always did.
        g_secrets.erase(key);
        a.set_value(value.c_str());
        if (why != TSecretService::kNoSessionBus)
          logger().Warning("The setting " + key + " is kept in the configuration file: " + why);
      }
    }
  } else {
    if (a && value == a.value()) return;
    if (!a) a = root.append_attribute(key.c_str());
    a.set_value(value.c_str());
  }
  MoveClearSecrets();
  Flush();
}

void TConfigManager::WriteBool(const std::string& key, bool value) {
  WriteString(key, value ? "True" : "False");
}

void TConfigManager::DeleteValue(const std::string& key) {
  std::lock_guard lock(g_mutex);
  if (!g_open) throw std::logic_error("The configuration store is not open");
  pugi::xml_node root = g_doc.document_element();
  pugi::xml_attribute a = root ? root.attribute(key.c_str()) : pugi::xml_attribute();
  if (!a) return;
  if (KeptInSecretService(key) && IsMarker(a.value())) ClearStoredSecret(key);
  root.remove_attribute(a);
  MoveClearSecrets();
  Flush();
}

bool TConfigManager::IsKeptInSecretService(const std::string& key) {
  std::lock_guard lock(g_mutex);
  pugi::xml_attribute a = g_doc.document_element().attribute(key.c_str());
  return KeptInSecretService(key) && a && IsMarker(a.value());
}

bool TConfigManager::IsSecretKey(const std::string& key) { return StartsWith(LowerAscii(key), "proxy"); }

std::string TConfigManager::ShownValue(const std::string& key, const std::string& value) {
  return IsSecretKey(key) && !value.empty() ? std::string("********") : value;
}

}  // namespace velm
