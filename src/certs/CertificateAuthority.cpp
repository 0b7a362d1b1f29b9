// Loading, creating and renewing the CA in its vault, and the files that go with it.
#include "certs/CertificateAuthority.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "certs/Elevation.h"
#include "certs/TrustStores.h"
#include "certs/Vault.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

constexpr int kRenewalDays = 15;

std::string Format(const char* pattern, const std::filesystem::path& vault) {
  std::string text = pattern;
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, vault.string());
  return text;
}

std::string CommonName(const X509* certificate) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buf, sizeof buf);
  return buf;
}

void RemoveIfPresent(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) logger().Warning("Unable to delete " + file.string() + ": " + ec.message());
}

// The user's own CA folder (the vault and the CA copy), private to the user: created 0700, and an older
// folder that others could read is narrowed to it.
void CreatePrivateDirectory(const std::filesystem::path& dir) {
  CreatePrivateDirectories(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  if (::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("Unable to make the directory " + dir.string() + " private: " + std::strerror(errno));
}

// The CA copy is a convenience for the user; failing to write it does not stop the load.
void WriteCACopyQuietly(const X509* ca) {
  if (ActingForUser()) return;  // root writes nothing of the user's; their agent writes its copy
  try {
    CreatePrivateDirectory(GetCADir());
    if (!WriteCertificatePem(ca, GetCACertificateCopyPath()))
      logger().Warning("Unable to write the CA certificate copy " + GetCACertificateCopyPath().string());
  } catch (const std::exception& e) {
    logger().Warning(std::string("Unable to write the CA certificate copy: ") + e.what());
  }
}

// Why a generated CA must be replaced; empty when it may stay.
std::string ReplacementReason(const X509* ca, bool coverServerNames) {
  if (ExpiresWithin(ca, kRenewalDays)) return "expires within 15 days";
  if (!HasNameConstraints(ca)) return "may sign for any name (it carries no name constraints)";
  if (!IsForServerAuthenticationOnly(ca)) return "is not limited to server authentication";
  if (coverServerNames) {
    const std::vector<std::string> outside = NamesOutsideConstraints(ca, ServerAlternativeNames());
    if (!outside.empty()) return "cannot sign for the server name \"" + outside.front() + "\"";
  }
  return {};
}

// Set when a generated CA was replaced during this load: the new CA is not yet in the trust stores. Main
// thread only.
bool g_replaced = false;

// Root writing the vault that a user's settings name (the user could not write its directory) leaves it
// readable so that the user's agent can load it; every other vault belongs to its owner alone.
unsigned VaultFileMode() { return ActingForUser() ? 0644 : 0600; }

// A developer build's vault left readable by others (older builds wrote it so) is made private.
void TightenVaultMode(const std::filesystem::path& vault) {
  if (VaultFileMode() != 0600) return;
  struct stat st {};
  if (::stat(vault.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  if (::chmod(vault.c_str(), 0600) != 0)
    logger().Warning("Unable to make the certificates vault " + vault.string() +
                     " private: " + std::strerror(errno));
}

// One pass of the load. renewalTried is set on the pass that follows a replacement attempt, so that a vault
// which could not be replaced is kept instead of being replaced again and again.
TCertificateStore LoadPass(bool renewalTried, bool coverServerNames) {
  const std::filesystem::path vault = GetVaultFilePath();
  const bool generated = IsGeneratedVault(vault);
  if (ActingForUser() && IsOwnVault(vault))
    throw std::runtime_error("The certificate authority of this user lives in their own data folder; an "
                             "elevated run has nothing to do for it.");
  // The password and the legacy cipher come first: a missing setting or library must never cost the user
  // the existing vault.
  std::string password = GetVaultPassword();
  EnsureLegacyProvider();

  std::error_code ec;
  if (!std::filesystem::exists(vault, ec)) {
    if (!generated)
      throw std::runtime_error(
          Format("The specified Certificate Authority file path `%s` does not exist!", vault));
    CreateCertificateAuthorityVault();
    password = GetVaultPassword();
    // Still missing (the elevated run was refused or failed): the file error itself is the message.
    if (!std::filesystem::exists(vault, ec)) ReadWholeFile(vault);
  }

  TCertificateStore store;
  try {
    store = ReadVault(vault, password);
  } catch (const std::exception& e) {
    if (!generated)
      throw std::runtime_error(
          Format("The specified Certificate Authority file path `%s` is not valid. Verify the file is PFX "
                 "format and the "
                 "specified password is correct.",
                 vault));
    logger().Warning("The certificates vault " + vault.string() + " cannot be read (" + e.what() +
                     "); a new certificate authority replaces it.");
    RemoveIfPresent(vault);
    if (!ActingForUser()) RemoveIfPresent(GetCACertificateCopyPath());
    CreateCertificateAuthorityVault();
    g_replaced = true;
    try {
      store = ReadVault(vault, GetVaultPassword());
    } catch (const std::exception&) {
      throw std::runtime_error(Format("Could not create the Certificate Authority file `%s`", vault));
    }
  }
  if (generated) TightenVaultMode(vault);

  WriteCACopyQuietly(store.First().certificate.get());
  if (!generated) return store;  // a supplied CA is never replaced

  const X509* ca = store.First().certificate.get();
  const std::string reason = ReplacementReason(ca, coverServerNames);
  if (reason.empty()) return store;
  if (renewalTried) {
    if (ElevatedInScope()) NoteElevationDidNotHelp();
    logger().Warning("The certificate authority in " + vault.string() + " " + reason +
                     " and could not be replaced; it stays in use until an elevated run of the certificate "
                     "installation replaces it.");
    return store;
  }
  logger().Info("The certificate authority in " + vault.string() + " " + reason + " and is replaced.");
  auto replaced = [&](TCertificateStore next) {
    if (X509_cmp(next.First().certificate.get(), ca) != 0) g_replaced = true;
    return next;
  };
  if (CanWriteDirectory(vault.parent_path())) {
    RemoveIfPresent(vault);
    if (!ActingForUser()) RemoveIfPresent(GetCACertificateCopyPath());
    return replaced(LoadPass(true, coverServerNames));
  }
  // Only an administrator can replace the vault; the elevated installation replaces it.
  if (!IsUserAdmin() && RunElevated("-c", "replace the certificate authority in " + vault.string()))
    return replaced(LoadPass(true, coverServerNames));
  logger().Warning("The certificate authority in " + vault.string() + " " + reason +
                   " but its directory is not writable; it stays in use.");
  return store;
}

TCertificateStore Load(bool coverServerNames) {
  TElevationScope scope;
  TCertificateStore store = LoadPass(false, coverServerNames);
  // Browsers know only the old CA: the new one goes into the trust stores once, here, unless this load is
  // itself part of an installation (which installs what it loaded).
  if (g_replaced && !InstallationInProgress()) {
    g_replaced = false;
    try {
      InstallCertificates();
    } catch (const std::exception& e) {
      logger().Error("The new certificate authority could not be installed everywhere: " +
                     std::string(e.what()));
    }
  }
  g_replaced = false;
  return store;
}

}  // namespace

bool UsesBuiltInVault() {
  const std::string& product = GetBranding().ProductName;
  return StartsWith(product, "Velmora") || StartsWith(product, "Inkway");
}

bool IsGeneratedVault(const std::filesystem::path& vault) {
  const std::string text = vault.string();
  const std::string suffix = "vault.db";
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::filesystem::path GetVaultFilePath() {
  if (UsesBuiltInVault()) return GetOwnVaultPath();
  const std::string configured = TConfigManager::ReadString("VaultFilePath");
  return configured.empty() ? GetOwnVaultPath() : std::filesystem::path(configured);
}

std::filesystem::path GetOwnVaultPath() { return GetCADir() / "vault.db"; }

bool IsOwnVault(const std::filesystem::path& vault) {
  return vault.lexically_normal() == GetOwnVaultPath().lexically_normal();
}

std::string GetVaultPassword() {
  if (IsOwnVault(GetVaultFilePath())) return OwnVaultPassword();
  std::string user = TConfigManager::ReadString("VaultPassword");
  if (!user.empty()) return user;
  std::string machine = ReadMachineSetting("VaultPassword");
  if (machine.empty())
    throw std::runtime_error("The certificates vault password is not configured: the machine setting file " +
                             GetMachineConfigPath().string() +
                             " needs the attribute VaultPassword (the agent's installation writes it).");
  return machine;
}

std::string OwnVaultPassword() {
  std::string password = TConfigManager::ReadString(kOwnVaultPasswordKey);
  if (!password.empty()) return password;
  // A password that the Secret Service keeps but cannot give now (a locked keyring) must not cost the user
  // the CA that their browsers trust.
  if (TConfigManager::IsKeptInSecretService(kOwnVaultPasswordKey))
    throw std::runtime_error("The password of the certificates vault " + GetOwnVaultPath().string() +
                             " is kept in the Secret Service, which cannot give it now (a locked keyring?). "
                             "Unlock it and start the agent again.");
  std::error_code ec;
  // A vault without its password cannot be opened; it is replaced, and its replacement gets a new one.
  if (std::filesystem::exists(GetOwnVaultPath(), ec)) return {};
  if (ActingForUser())
    throw std::runtime_error("The certificate authority of this user lives in their own data folder; an "
                             "elevated run has nothing to do for it.");
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error(OpenSslError("Unable to draw a password for the certificates vault"));
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : bytes) {
    password += hex[b >> 4];
    password += hex[b & 15];
  }
  TConfigManager::WriteString(kOwnVaultPasswordKey, password);
  return password;
}

std::filesystem::path GetCADir() { return GetUserDataDir() / "ca" / ""; }
std::filesystem::path GetTempDir() { return GetUserDataDir() / "tmp" / ""; }
std::filesystem::path GetSANListPath() { return GetUserDataDir() / "san"; }

std::filesystem::path GetCACertificateCopyPath() {
  return GetCADir() / (LowerAscii(GetBranding().InternalName) + "_ca.cer");
}

std::filesystem::path GetServerCertificateCopyPath() {
  return GetTempDir() / (LowerAscii(GetBranding().InternalName) + "_server.cer");
}

bool WriteCertificatePem(const X509* certificate, const std::filesystem::path& file) {
  const std::string pem = CertificateToPem(certificate);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Unable to create " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  bool ok = true;
  while (done < pem.size()) {
    const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

void CreateCertificateAuthorityVault() {
  const std::filesystem::path vault = GetVaultFilePath();
  const std::filesystem::path dir = vault.parent_path();
  if (!CanWriteDirectory(dir) && !IsUserAdmin()) {
    // The elevated installation creates the vault; the caller then reads whatever it finds.
    RunElevated("-c", "create the certificates vault in " + dir.string());
    return;
  }
  if (IsOwnVault(vault)) {
    CreatePrivateDirectory(dir);
  } else {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Unable to create the directory " + dir.string() + ": " + ec.message());
  }
  const TCertificateEntry ca = GenerateCACertificate();
  if (!ActingForUser()) {
    CreatePrivateDirectories(GetCADir());
    try {
      if (!WriteCertificatePem(ca.certificate.get(), GetCACertificateCopyPath()))
        throw std::runtime_error("");
    } catch (const std::exception&) {
      throw std::runtime_error("Could not create the CA certificate copy.");
    }
  }
  try {
    WriteVault(ca, vault, GetVaultPassword(), VaultFileMode());
  } catch (const std::exception& e) {
    logger().Error("Unable to write the certificates vault: " + std::string(e.what()));
    throw std::runtime_error("Could not create the certificates vault.");
  }
  logger().Info("A new certificate authority \"" + CommonName(ca.certificate.get()) + "\" was written to " +
                vault.string() + ".");
}

TCertificateStore LoadCertificateAuthority() { return Load(false); }

TCertificateStore LoadCertificateAuthorityForServerNames() { return Load(true); }

}  // namespace velm
