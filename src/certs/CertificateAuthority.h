// The agent's own certificate authority: the vault, the CA, the server and the connection certificates.
//
// Every function runs in the calling thread and reports failure by throwing std::runtime_error whose
// message is the text for the user. The stores handed out are owned by the caller; once built they are
// only read, so other threads may read them without a lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "certs/CertificateStore.h"

namespace velm {

// Loads (creating or renewing when needed) the CA with its private key into a new store. A generated CA
// without name constraints (made by an older build) is replaced, and the new one is installed into the
// trust stores at once unless an installation is already running. Main thread; may block on key generation
// and on the elevated child (asked at most once per process after a refusal).
// Throws std::runtime_error with the message that reaches the user on failure.
TCertificateStore LoadCertificateAuthority();
// The same for the trust-store installation ("-c", the settings window): a generated CA is also replaced
// when a name of ServerAlternativeNames() (a new SAN list line or host address) lies outside its constraints.
TCertificateStore LoadCertificateAuthorityForServerNames();

// A fresh localhost server certificate (with its key) issued by ca. Subject alternative names: localhost,
// 127.0.0.1, the host's IPv4 addresses, then the lines of the SAN list file, except the names outside ca's
// name constraints (left out with a logged warning: browsers refuse a certificate with any such name).
// Also writes the PEM copy GetServerCertificateCopyPath() (creating the temporary directory).
TCertificateEntry GenerateServerCertificate(const TCertificateEntry& ca);

// A fresh per-connection certificate (with its key) issued by ca; its public key encrypts texts that the
// page sends back (CMS EnvelopedData). Nothing is written to disk.
TCertificateEntry GenerateConnectionCertificate(const TCertificateEntry& ca);

// Path of the vault: the supplied PFX when allowed and configured, else the user's own vault.
std::filesystem::path GetVaultFilePath();
// The user's own vault, <data>/ca/vault.db: private to the user (0600 in a 0700 folder), with a password of
// its own. No vault shared between users is read: one whose key every local user could read would let any
// of them sign for this machine's names in every user's browsers.
std::filesystem::path GetOwnVaultPath();
bool IsOwnVault(const std::filesystem::path& vault);

// A new self-signed CA certificate with its RSA 4096 key, in memory only (nothing is written), permitted
// to sign for CAPermittedNames().
TCertificateEntry GenerateCACertificate();

// The same CA profile with a key of keyBits bits. Tests and benchmarks use a small key (2048) to get a
// throw-away CA in a fraction of the time; the agent itself always uses GenerateCACertificate().
// The CA has path length 0, server authentication as its only extended key usage and critical name
// constraints: it may sign only for localhost and the names under it, 127.0.0.0/8, ::1 and permittedNames
// (IPv4 addresses and DNS names; "*.domain" permits domain and the names under it; anything else is
// ignored), and for no e-mail address or URI.
TCertificateEntry CreateCertificateAuthority(int keyBits = 4096,
                                             const std::vector<std::string>& permittedNames = {});

// The extra names a new CA is made for: the host's IPv4 addresses now and the usable SAN list lines.
std::vector<std::string> CAPermittedNames();

// Whether ca's only extended key usage is server authentication (CAs made since it is limited so).
bool IsForServerAuthenticationOnly(const X509* ca);
// Whether ca carries critical name constraints and path length 0 (every CA made by this agent since it
// constrains its names). A generated CA without them is replaced at its next load.
bool HasNameConstraints(const X509* ca);
// Whether a server certificate name (IPv4 address or DNS name) lies inside ca's name constraints; true for
// a CA without constraints (a supplied one).
bool IsNameInsideConstraints(const X509* ca, const std::string& name);
// The names that lie outside ca's constraints, in order.
std::vector<std::string> NamesOutsideConstraints(const X509* ca, const std::vector<std::string>& names);

// The issuing side of GenerateServerCertificate without any file access: the certificate for exactly
// the given subject alternative names, in order (an entry is an iPAddress when it is an IPv4 address,
// else a dNSName).
TCertificateEntry IssueServerCertificate(const TCertificateEntry& ca, const std::vector<std::string>& names);

// The subject alternative names of the server certificate, in order, each once (letter case ignored):
// "localhost", "127.0.0.1", the host's IPv4 addresses, then each usable line of the SAN list file (created
// empty when missing). A line
// is trimmed of surrounding blanks; an empty line or one that is neither an IPv4 address nor a valid DNS
// name is skipped with a logged warning.
std::vector<std::string> ServerAlternativeNames();
// The usable lines of the SAN list file (trimmed), with the warning for each skipped line.
std::vector<std::string> SanListNames();
// Whether text is a DNS name that browsers accept in a certificate (labels of letters, digits and
// hyphens, an optional leading "*." wildcard, at most 253 characters).
bool IsValidDnsName(const std::string& text);

// The random part of the CA common name: 8 characters from digits, upper-case letters and a to y.
std::string RandomCommonNameSuffix();

// Whether the certificate's not-after lies before now + days.
bool ExpiresWithin(const X509* certificate, int days);

// The vault password: for the user's own vault OwnVaultPassword(); for a supplied vault (products not
// named "Velmora..." or "Inkway...") the user setting VaultPassword when not empty, else the machine
// setting. Throws with a clear message naming the machine setting file when the setting is needed and
// missing.
std::string GetVaultPassword();
// The user setting that holds the own vault's password (kept in the Secret Service when one can be used,
// else in the private configuration file).
inline constexpr const char* kOwnVaultPasswordKey = "CAVaultPassword";
// The own vault's password. When none is set and the vault does not exist yet, a random one (48 hex
// digits) is made and stored; when none is set and the vault exists, empty (the vault cannot be opened and
// is replaced). Throws when the Secret Service keeps it but cannot give it now, so that a locked keyring
// never replaces the CA.
std::string OwnVaultPassword();

// Writes a new CA to the vault and its PEM copy. When the directory of a supplied vault is not writable by
// this process, runs the agent elevated with "-c" instead (at most once per process) and returns.
void CreateCertificateAuthorityVault();

// True when the product name begins with "Velmora" or "Inkway" (case-sensitive): such builds always use
// the generated vault.
bool UsesBuiltInVault();
// A vault counts as generated (replaceable) when its path ends with "vault.db".
bool IsGeneratedVault(const std::filesystem::path& vault);

// Files of the CA and the server certificate in the user data directory.
std::filesystem::path GetCADir();                      // <data>/ca/
std::filesystem::path GetCACertificateCopyPath();      // <data>/ca/<internal>_ca.cer
std::filesystem::path GetTempDir();                    // <data>/tmp/
std::filesystem::path GetServerCertificateCopyPath();  // <data>/tmp/<internal>_server.cer
std::filesystem::path GetSANListPath();                // <data>/san

// PEM ("CERTIFICATE" label) of a certificate, and a file written with it. WriteCertificatePem throws when
// the file cannot be created at all and returns false when writing its content failed.
std::string CertificateToPem(const X509* certificate);
bool WriteCertificatePem(const X509* certificate, const std::filesystem::path& file);

}  // namespace velm
