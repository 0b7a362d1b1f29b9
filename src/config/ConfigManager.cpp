#include "config/ConfigManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/HarUtils.h"

namespace velm {
namespace {

// The one document of the process. mutex guards doc and path: readers run on the main loop and on I/O
// threads (the HTTP client reads the proxy keys) while the main loop may write.
std::mutex g_mutex;
pugi::xml_document g_doc;
std::filesystem::path g_path;
bool g_open = false;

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

void OpenLocked(const std::filesystem::path& file) {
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
  std::lock_guard lock(g_mutex);
  pugi::xml_attribute a = g_doc.document_element().attribute(key.c_str());
  return a ? std::string(a.value()) : def;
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
  if (a && value == a.value()) return;
  if (!a) a = root.append_attribute(key.c_str());
  a.set_value(value.c_str());
  Flush();
}

void TConfigManager::WriteBool(const std::string& key, bool value) {
  WriteString(key, value ? "True" : "False");
}

void TConfigManager::DeleteValue(const std::string& key) {
  std::lock_guard lock(g_mutex);
  if (!g_open) throw std::logic_error("The configuration store is not open");
  pugi::xml_node root = g_doc.document_element();
  if (!root || !root.attribute(key.c_str())) return;
  root.remove_attribute(key.c_str());
  Flush();
}

bool TConfigManager::IsSecretKey(const std::string& key) { return StartsWith(LowerAscii(key), "proxy"); }

std::string TConfigManager::ShownValue(const std::string& key, const std::string& value) {
  return IsSecretKey(key) && !value.empty() ? std::string("********") : value;
}

}  // namespace velm
