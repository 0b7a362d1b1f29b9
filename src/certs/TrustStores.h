// Installing the agent's CA where browsers look for trusted roots.
//
// Per user only, without any elevation: the NSS databases that Chromium and Chrome read (the XDG location
// ~/.local/share/pki/nssdb, the older ~/.pki/nssdb, those of snap browsers) and every Firefox profile's
// database, all through the real certutil. Each user has a CA of their own, so none goes into the
// machine-wide stores (the system store, Firefox's enterprise policy); what older builds put there (one CA
// shared by every user) is taken out by the package.
//
// Every location can be moved for tests: HOME, VELM_SYSTEM_TRUST_ROOT (a directory that stands for "/"
// for the system store) and VELM_FIREFOX_POLICY_FILE.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "certs/CertificateStore.h"

namespace velm {

struct TTrustStoreLocations {
  std::filesystem::path Home;               // the user whose browser databases are changed; empty: none
  std::filesystem::path SystemRoot;         // "/" for the machine's own system store
  std::filesystem::path FirefoxPolicyFile;  // empty when Firefox is not installed

  // HOME (else the passwd entry; none while ActingForUser()), VELM_SYSTEM_TRUST_ROOT (else "/"),
  // GetFirefoxPolicyFile().
  static TTrustStoreLocations FromEnvironment();
  // Where the system store takes local CA files: <root>/usr/local/share/ca-certificates.
  std::filesystem::path LocalCertificatesDir() const;
};

struct TNssDatabase {
  std::filesystem::path Dir;
  bool Create = false;  // made (empty password) when it does not exist yet
};

// The NSS databases of home's browsers, in a fixed order: ~/.local/share/pki/nssdb (always); ~/.pki/nssdb
// when it exists, or when neither exists yet (a fresh profile: older and newer Chromium releases differ in
// which they read); ~/snap/<browser>/current/.pki/nssdb of snap browsers (created for chromium when that
// snap is installed); the databases of the Firefox profiles listed in profiles.ini (deb, snap, flatpak).
std::vector<TNssDatabase> FindUserNssDatabases(const std::filesystem::path& home);

// Adds ca (certificate only, trusted to identify web sites) to one database under the CA's common name;
// adding it again leaves one copy. Throws with certutil's output on failure.
void AddCAToNssDatabase(const TNssDatabase& db, const X509* ca);
// The nicknames of the agent's CAs in db ("<product> CA Root - ..."), in certutil's order.
std::vector<std::string> AgentCANicknames(const TNssDatabase& db);
// Takes every CA of this agent but ca out of db: the shared CA of older builds and renewed ones, which
// could still vouch for this machine's names. Throws with certutil's output on failure.
void RemoveOtherAgentCAs(const TNssDatabase& db, const X509* ca);

// The agent's CAs in the system store: <local certificates dir>/<internal name>_*.crt (older builds put the
// shared CA there).
std::vector<std::filesystem::path> AgentCAsInSystemStore(const TTrustStoreLocations& where);

// Takes the agent's CA files (<local certificates dir>/<internal name>_*.crt, every CA this agent ever
// installed) out of the Firefox policy file, removing the file when only the agent's policy was in it.
// For the package's removal; throws as RemoveAgentFirefoxPolicy does.
void RemoveCAFromFirefoxPolicy(const TTrustStoreLocations& where);

// The whole installation: loads the CA (creating or renewing it as LoadCertificateAuthority does), adds
// it to each of the user's browser databases, takes the agent's other CAs out of them, and throws one error
// listing each database that failed after trying all of them.
// A generated CA that cannot sign for every current server name is replaced first.
void InstallCertificates();
void InstallCertificates(const TTrustStoreLocations& where);
// Whether InstallCertificates is running in this process (main thread).
bool InstallationInProgress();

}  // namespace velm
