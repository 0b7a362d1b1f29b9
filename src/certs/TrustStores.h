// Installing the agent's CA where browsers look for trusted roots.
//
// Per user, without any elevation: the NSS databases that Chromium and Chrome read (the XDG location
// ~/.local/share/pki/nssdb, the older ~/.pki/nssdb, those of snap browsers) and every Firefox profile's
// database, all through the real certutil. Machine-wide, as root only: the system store
// (update-ca-certificates) and Firefox's enterprise policy file. A user's run that finds the machine-wide
// stores without this CA asks for an elevated run of "-c" once.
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

// The system store file for ca: <local certificates dir>/<internal name>_<16 hex digits of its SHA-256
// fingerprint>.crt, so installing the same CA again replaces the same file and a renewed CA gets its own.
std::filesystem::path SystemStoreFile(const TTrustStoreLocations& where, const X509* ca);
// Whether the system store file for ca holds exactly ca.
bool SystemStoreHolds(const TTrustStoreLocations& where, const X509* ca);
// Writes the system store file and runs update-ca-certificates (with every directory under SystemRoot when
// it is not "/"). Throws with the tool's output on failure.
void AddCAToSystemStore(const TTrustStoreLocations& where, const X509* ca);

// Takes the agent's CA files (<local certificates dir>/<internal name>_*.crt, every CA this agent ever
// installed) out of the Firefox policy file, removing the file when only the agent's policy was in it.
// For the package's removal; throws as RemoveAgentFirefoxPolicy does.
void RemoveCAFromFirefoxPolicy(const TTrustStoreLocations& where);

// The whole installation: loads the CA (creating or renewing it as LoadCertificateAuthority does), adds
// it to every store, and throws one error listing each store that failed after trying all of them.
// A generated CA that cannot sign for every current server name is replaced first.
void InstallCertificates();
void InstallCertificates(const TTrustStoreLocations& where);
// Whether InstallCertificates is running in this process (main thread).
bool InstallationInProgress();

}  // namespace velm
