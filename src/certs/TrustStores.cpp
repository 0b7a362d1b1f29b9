/*
 * Adds the local CA to the user's NSS databases by running certutil and takes the agent's other
 * CAs out of them. InstallCertificates gets the home directory from TTrustStoreLocations, has
 * FindUserNssDatabases list the databases, and runs AddCAToNssDatabase and then
 * RemoveOtherAgentCAs on each. TFailures gathers the errors, so they are thrown together at the
 * end. The CA's common name doubles as its nickname, which is how the removal tells the current CA
 * from the others. The system store and the Firefox policy are only listed or cleaned here.
 */
#include "certs/TrustStores.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "certs/CertificateAuthority.h"
#include "certs/Elevation.h"
#include "certs/ExternalCommand.h"
#include "certs/FirefoxPolicy.h"
#include "common/HarUtils.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// A subject without a common name leaves the zeroed buffer untouched, so the result is then an
// empty string.
std::string CommonName(const X509* certificate) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buf, sizeof buf);
  return buf;
}

// With the error_code overload, a path that is missing or cannot be examined counts as "no
// directory" instead of throwing.
bool IsDir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Profile directories listed in a Firefox profiles.ini, relative paths resolved against its directory.
std::vector<std::filesystem::path> FirefoxProfiles(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> out;
  std::ifstream in(base / "profiles.ini");
  if (!in) return out;
  std::string line, path;
  bool relative = true, inProfile = false;
  // Path and IsRelative may come in either order, so a profile is stored only once its section has
  // ended. "Path=ab.default" with "IsRelative=1" becomes base/ab.default; with "IsRelative=0" the
  // path is taken as written. A section without a path adds nothing.
  auto flush = [&] {
    if (inProfile && !path.empty()) out.push_back(relative ? base / path : std::filesystem::path(path));
    path.clear();
    relative = true;
  };
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.empty() && line.front() == '[') {
      // Must run before inProfile changes, since the flag still describes the section that just
      // ended.
      flush();
      inProfile = StartsWith(line, "[Profile");
    } else if (StartsWith(line, "Path=")) {
      path = line.substr(5);
    } else if (StartsWith(line, "IsRelative=")) {
      relative = line.substr(11) != "0";
    }
  }
  // No header follows the last section, so it is stored here.
  flush();
  return out;
}

// A private temporary PEM file of the CA for certutil's -i, removed when the object goes.
class TTempPem {
 public:
  explicit TTempPem(const X509* ca) {
    // mkstemp writes the final name over the X characters, so it needs a string of its own that
    // can be changed.
    std::string name = (std::filesystem::temp_directory_path() / "velm-ca-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("Unable to create a temporary file for the CA certificate");
    ::close(fd);
    path_ = name;
    if (!WriteCertificatePem(ca, path_)) throw std::runtime_error("Unable to write " + path_.string());
  }
  ~TTempPem() {
    // The error code keeps the destructor from throwing, also when the file is already gone.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would remove the same file a second time, possibly while the other object still needs
  // it.
  TTempPem(const TTempPem&) = delete;
  TTempPem& operator=(const TTempPem&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path RequireProgram(const std::string& name, const std::string& package) {
  std::filesystem::path p = FindProgram(name);
  if (p.empty()) throw std::runtime_error(name + " is not installed (package " + package + ")");
  return p;
}

// Collects what failed so that one broken store does not keep the CA out of the others.
class TFailures {
 public:
  // Runs the work for one store. A std::exception becomes a log line and a kept message, so the
  // caller's loop goes on to the next store.
  template <class Fn>
  void Try(const std::string& store, Fn&& fn) {
    try {
      fn();
      logger().Info("The certificate authority was installed into " + store + ".");
    } catch (const std::exception& e) {
      const std::string text = "Unable to install the certificate authority into " + store + ": " + e.what();
      logger().Error(text);
      messages_.push_back(text);
    }
  }
  // For errors whose text is already the user's message.
  void Add(const std::string& message) {
    logger().Error(message);
    messages_.push_back(message);
  }
  void ThrowIfAny() const {
    if (messages_.empty()) return;
    std::string all;
    // The separator goes only between messages: "a" and "b" give "a\r\nb".
    for (const auto& m : messages_) all += (all.empty() ? "" : "\r\n") + m;
    throw std::runtime_error(all);
  }

 private:
  std::vector<std::string> messages_;
};

}  // namespace

TTrustStoreLocations TTrustStoreLocations::FromEnvironment() {
  // Home stays empty while acting for a user, or when neither HOME nor a passwd entry is found;
  // InstallCertificates then changes no database.
  TTrustStoreLocations where;
  if (ActingForUser()) {
    // Root working for a user changes no browser database: root's own would be the wrong one, and the
    // user's agent adds the CA to the user's without any rights.
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    where.Home = h;
  } else if (passwd* pw = getpwuid(getuid())) {
    where.Home = pw->pw_dir;
  }
  const char* root = std::getenv("VELM_SYSTEM_TRUST_ROOT");
  where.SystemRoot = root && *root ? root : "/";
  where.FirefoxPolicyFile = GetFirefoxPolicyFile();
  return where;
}

std::filesystem::path TTrustStoreLocations::LocalCertificatesDir() const {
  return SystemRoot / "usr/local/share/ca-certificates";
}

std::vector<TNssDatabase> FindUserNssDatabases(const std::filesystem::path& home) {
  std::vector<TNssDatabase> dbs;
  const std::filesystem::path xdg = home / ".local/share/pki/nssdb";
  const std::filesystem::path legacy = home / ".pki/nssdb";
  // Taken before anything is created. With only xdg present the list gets xdg alone; with only
  // legacy, or with neither, it gets both.
  const bool fresh = !IsDir(xdg) && !IsDir(legacy);
  dbs.push_back({xdg, true});
  if (IsDir(legacy) || fresh) dbs.push_back({legacy, true});

  std::error_code ec;
  std::set<std::filesystem::path> seen;
  if (IsDir(home / "snap")) {
    // If the folder cannot be opened, ec takes the error and the loop runs zero times.
    for (const auto& snap : std::filesystem::directory_iterator(home / "snap", ec)) {
      const std::filesystem::path db = snap.path() / "current/.pki/nssdb";
      // For chromium the database is listed even before it exists, so the CA can be there ahead of
      // the browser's first start. Other snaps need an existing one.
      const bool chromium = snap.path().filename() == "chromium" && IsDir(snap.path() / "current");
      if (IsDir(db) || chromium) dbs.push_back({db, true});
    }
  }
  for (const auto& base : {home / ".mozilla/firefox", home / "snap/firefox/common/.mozilla/firefox",
                           home / ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
    // The same profile may be named more than once, so seen lets each path through a single time.
    // Paths are compared as written, without resolving links.
    for (const auto& profile : FirefoxProfiles(base))
      if (IsDir(profile) && seen.insert(profile).second) dbs.push_back({profile, false});
  }
  return dbs;
}

void AddCAToNssDatabase(const TNssDatabase& db, const X509* ca) {
  const std::filesystem::path certutil = RequireProgram("certutil", "libnss3-tools");
  // The "sql:" prefix selects the SQLite database format, whose certificate file is the cert9.db
  // tested for below.
  const std::string dir = "sql:" + db.Dir.string();
  if (!std::filesystem::exists(db.Dir / "cert9.db")) {
    // Create decides only about a missing directory: an existing Firefox profile without cert9.db
    // still gets a new database.
    if (!db.Create && !IsDir(db.Dir)) throw std::runtime_error("the directory does not exist");
    CreatePrivateDirectories(db.Dir);
    // Without --empty-password certutil would ask for a password on the terminal.
    const TCommandResult made = RunCommand(certutil, {"-N", "-d", dir, "--empty-password"});
    if (made.exitCode != 0) throw std::runtime_error(Trim(made.output));
  }
  // Has to live until certutil has finished, because its destructor removes the file that -i
  // names.
  const TTempPem pem(ca);
  // "C,," trusts the CA for issuing TLS server certificates; the empty fields give no trust for
  // e-mail or code signing.
  const TCommandResult added =
      RunCommand(certutil, {"-A", "-d", dir, "-n", CommonName(ca), "-t", "C,,", "-i", pem.Path().string()});
  if (added.exitCode != 0) throw std::runtime_error(Trim(added.output));
}

std::vector<std::string> AgentCANicknames(const TNssDatabase& db) {
  const std::filesystem::path certutil = RequireProgram("certutil", "libnss3-tools");
  const TCommandResult listed = RunCommand(certutil, {"-L", "-d", "sql:" + db.Dir.string()});
  if (listed.exitCode != 0) throw std::runtime_error(Trim(listed.output));
  // Lines after the header: the nickname, blanks, then the trust attributes ("C,,").
  const std::string prefix = GetBranding().ProductName + " CA Root - ";
  std::vector<std::string> nicknames;
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    // Nicknames contain blanks themselves, so the line is split at its last one: "<product> CA
    // Root - pc1   C,," gives "<product> CA Root - pc1". The line is trimmed first so that this
    // blank is the one before the trust attributes.
    const std::size_t blank = line.find_last_of(" \t");
    if (blank == std::string::npos || !StartsWith(line, prefix)) continue;
    nicknames.push_back(Trim(line.substr(0, blank)));
  }
  return nicknames;
}

void RemoveOtherAgentCAs(const TNssDatabase& db, const X509* ca) {
  const std::filesystem::path certutil = RequireProgram("certutil", "libnss3-tools");
  const std::string current = CommonName(ca);
  // The list is complete before the first deletion, so deleting does not disturb the loop. The
  // first deletion that fails ends it and leaves the remaining CAs in place.
  for (const std::string& nickname : AgentCANicknames(db)) {
    if (nickname == current) continue;
    const TCommandResult removed =
        RunCommand(certutil, {"-D", "-d", "sql:" + db.Dir.string(), "-n", nickname});
    if (removed.exitCode != 0) throw std::runtime_error(Trim(removed.output));
    logger().Info("The earlier certificate authority \"" + nickname + "\" was taken out of " + db.Dir.string() +
                  ".");
  }
}

std::vector<std::filesystem::path> AgentCAsInSystemStore(const TTrustStoreLocations& where) {
  const std::string prefix = LowerAscii(GetBranding().InternalName) + "_";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(where.LocalCertificatesDir(), ec)) {
    const std::string name = entry.path().filename().string();
    // The 4 is the length of ".crt", and at least one character must stand before it: with the
    // prefix "name_", "name_.crt" is refused and "name_a.crt" is taken.
    if (StartsWith(name, prefix) && name.size() > prefix.size() + 4 &&
        name.compare(name.size() - 4, 4, ".crt") == 0)
      files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

void RemoveCAFromFirefoxPolicy(const TTrustStoreLocations& where) {
  if (where.FirefoxPolicyFile.empty()) return;
  const std::string prefix =
      (where.LocalCertificatesDir() / (LowerAscii(GetBranding().InternalName) + "_")).string();
  // Judges by the text of the path alone, so an entry matches even when its file is already gone.
  // The search for a further '/' leaves out files in subdirectories.
  RemoveAgentFirefoxPolicy(where.FirefoxPolicyFile, [&](const std::string& file) {
    return file.size() > prefix.size() + 4 && file.compare(0, prefix.size(), prefix) == 0 &&
           file.compare(file.size() - 4, 4, ".crt") == 0 &&
           file.find('/', prefix.size()) == std::string::npos;
  });
}

void InstallCertificates() { InstallCertificates(TTrustStoreLocations::FromEnvironment()); }

namespace {
// Depth of running installations. Main thread only.
int g_installing = 0;
}  // namespace

bool InstallationInProgress() { return g_installing > 0; }

void InstallCertificates(const TTrustStoreLocations& where) {
  TElevationScope scope;
  ++g_installing;
  // Lowers the count on every way out, including exceptions from loading the CA or from
  // ThrowIfAny.
  struct Leave {
    ~Leave() { --g_installing; }
  } leave;
  const TCertificateStore store = LoadCertificateAuthorityForServerNames();
  // Borrowed from store, which must stay alive until the last database is done.
  const X509* ca = store.First().certificate.get();
  TFailures failures;

  // The user's own CA goes only where this user's browsers look: the machine-wide stores would make every
  // local user trust it.
  if (!where.Home.empty())
    for (const TNssDatabase& db : FindUserNssDatabases(where.Home))
      failures.Try("the NSS database " + db.Dir.string(), [&] {
        // The new CA goes in first: if that fails, the exception skips the removal and the
        // database keeps the CAs it had.
        AddCAToNssDatabase(db, ca);
        RemoveOtherAgentCAs(db, ca);
      });
  failures.ThrowIfAny();
}

}  // namespace velm
