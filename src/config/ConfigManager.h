// The per-user configuration store: one XML file "<internal name>.config" in the user data directory, root
// element "CONFIG", one attribute per key. Class-level operations on one process-wide document.
//
// The passwords ProxyPass, VaultPassword and CAVaultPassword go to the session's Secret Service when one can be used
// (config/SecretService.h); their attribute then holds kSecretServiceMarker, and reads give the stored
// value. Without a usable service (none on the bus, no bus, a locked keyring, no answer in time) the value
// stays in the file, which is private to the user (0600), with a logged warning; a value in the clear (an
// older file) is read as it is and moved to the service on the next save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velm {

class TConfigManager {
 public:
  // Binds the document to the configuration file of the user data directory (created 0700 when missing),
  // loading the file when it exists. Throws std::runtime_error naming the file when it is not well-formed
  // XML. Safe to call again (tests reopen after changing the data directory).
  static void Open();
  // Same, with an explicit file (tests).
  static void OpenFile(const std::filesystem::path& file);
  static std::filesystem::path FilePath();

  // The attribute value that says "kept in the Secret Service".
  static constexpr const char* kSecretServiceMarker = "(kept in the Secret Service)";

  // Reads never fail: an absent or unconvertible value gives def, as does a value kept in a Secret Service
  // that cannot give it (logged once). A value kept in the Secret Service is asked for on the first read
  // (a wait of at most TSecretService::kDeadline), then remembered.
  static std::string ReadString(const std::string& key, const std::string& def = {});
  static std::int32_t ReadInteger(const std::string& key, std::int32_t def);
  static bool ReadBool(const std::string& key, bool def);
  // Whether the file says that the Secret Service keeps key's value (whether or not the service can give
  // it now).
  static bool IsKeptInSecretService(const std::string& key);
  // Writes go to disk at once, and only when the value changed. A file that cannot be written throws
  // std::runtime_error with the file error (the in-memory value is already changed). Writing or deleting
  // a password, and any save while a password is still in the clear, may wait for the Secret Service (at
  // most TSecretService::kDeadline per call).
  static void WriteString(const std::string& key, const std::string& value);
  static void WriteBool(const std::string& key, bool value);
  static void DeleteValue(const std::string& key);

  // Whether key holds a value never to be logged or shown: the proxy settings ("Proxy*", any letter
  // case), which name the proxy and the account and password used with it.
  static bool IsSecretKey(const std::string& key);
  // value as it may appear in a message or log entry: "********" for a non-empty value of a secret key,
  // else the value itself.
  static std::string ShownValue(const std::string& key, const std::string& value);
};

}  // namespace velm
