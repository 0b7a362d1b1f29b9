// The trust store installation against the real certutil and update-ca-certificates, in a test tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CertTestSupport.h"
#include "certs/TrustStores.h"
#include "certs/Vault.h"

namespace velm {
namespace {

using test::ReadFileText;
using test::RunProgram;
using test::ScopedAgentEnvironment;
using test::WriteFileText;

// Lines of "certutil -L" naming nickname (one per copy of the certificate).
int CopiesIn(const std::filesystem::path& db, const std::string& nickname) {
  // The "sql:" prefix selects the SQLite format of NSS, kept in cert9.db and key4.db.
  const test::RunResult r = RunProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string()});
  int count = 0;
  std::size_t at = 0;
  // Each search resumes behind the last match: a hit at 40 with a 20-character nickname continues
  // at 60. The nickname must not be empty, since the position would then never advance. It is a
  // substring match, so a longer nickname containing this one counts too.
  while ((at = r.out.find(nickname, at)) != std::string::npos) {
    ++count;
    at += nickname.size();
  }
  return count;
}

// Keeps the order of the databases, so the comparisons below check the order as well as the set.
std::vector<std::filesystem::path> Dirs(const std::vector<TNssDatabase>& dbs) {
  std::vector<std::filesystem::path> out;
  for (const auto& db : dbs) out.push_back(db.Dir);
  return out;
}

// The three lookups share one home that grows between them, so each expectation depends on the
// directories made before it.
TEST(TrustStores, BrowserDatabasesOfAHome) {
  test::TempDir home;
  const auto& h = home.Path();
  // A fresh home: both Chromium locations, since releases differ in which one they read.
  EXPECT_EQ(Dirs(FindUserNssDatabases(h)),
            (std::vector<std::filesystem::path>{h / ".local/share/pki/nssdb", h / ".pki/nssdb"}));

  // Only the newer location in use: the older one is not brought back.
  std::filesystem::create_directories(h / ".local/share/pki/nssdb");
  // Also shows that a lookup creates nothing: had the first call made the .pki directory, both
  // would be listed here.
  EXPECT_EQ(Dirs(FindUserNssDatabases(h)),
            (std::vector<std::filesystem::path>{h / ".local/share/pki/nssdb"}));

  std::filesystem::create_directories(h / ".pki/nssdb");
  // The snap's own nssdb directory is not created, yet it is expected in the result; the other
  // snap is there to be ignored.
  std::filesystem::create_directories(h / "snap/chromium/current");
  std::filesystem::create_directories(h / "snap/other-app/current");
  std::filesystem::create_directories(h / ".mozilla/firefox/abc.default-release");
  std::filesystem::create_directories(h / "elsewhere/profile");
  // Covers a relative path, an absolute path, a profile whose directory is missing and sections
  // without a Path. Profile1 stands before Profile0, and the expected list follows the order in
  // the file, not the numbers.
  WriteFileText(
      h / ".mozilla/firefox/profiles.ini",
      "[Install4F96D1932A9F858E]\nDefault=abc.default-release\n\n[Profile1]\nName=default\nIsRelative=1\n"
      "Path=abc.default-release\n\n[Profile0]\nName=other\nIsRelative=0\nPath=" +
          (h / "elsewhere/profile").string() +
          "\n\n[Profile2]\nName=gone\nIsRelative=1\nPath=gone\n\n"
          "[General]\nStartWithLastProfile=1\n");
  const std::vector<TNssDatabase> dbs = FindUserNssDatabases(h);
  EXPECT_EQ(Dirs(dbs),
            (std::vector<std::filesystem::path>{
                h / ".local/share/pki/nssdb", h / ".pki/nssdb", h / "snap/chromium/current/.pki/nssdb",
                h / ".mozilla/firefox/abc.default-release", h / "elsewhere/profile"}));
  // Index 3 is the first Firefox profile, after the three Chromium locations.
  EXPECT_FALSE(dbs[3].Create) << "a Firefox profile's directory is Firefox's";
}

// Writes a self-signed CA as older builds and other users' agents named theirs into db.
void AddForeignCA(const std::filesystem::path& db, const std::string& nickname, const test::TempDir& dir) {
  // The nickname serves as file name, certificate subject and database nickname, so it must not
  // contain a slash.
  const auto pem = dir.Path() / (nickname + ".pem");
  // With -nodes the key is written without a passphrase, so openssl does not stop to ask for one.
  // A failed ASSERT here leaves only this helper, not the calling test.
  ASSERT_EQ(RunProgram("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir.Path() / "k").string(),
                        "-out", pem.string(), "-subj", "/CN=" + nickname, "-days", "2"})
                .exitCode,
            0);
  std::filesystem::create_directories(db);
  // Created only when missing, because the test adds two CAs to the same database and the second
  // must join the first.
  if (!std::filesystem::exists(db / "cert9.db"))
    ASSERT_EQ(RunProgram("/usr/bin/certutil", {"-N", "-d", "sql:" + db.string(), "--empty-password"}).exitCode, 0);
  // The trust fields are TLS, email and code signing; "C,," trusts the CA for issuing TLS server
  // certificates only.
  ASSERT_EQ(RunProgram("/usr/bin/certutil",
                       {"-A", "-d", "sql:" + db.string(), "-n", nickname, "-t", "C,,", "-i", pem.string()})
                .exitCode,
            0);
}

TEST(TrustStores, InstallsIntoTheUsersDatabasesOnlyAndTakesTheEarlierCAsOut) {
  ScopedAgentEnvironment env;
  const auto& h = env.Home();
  std::filesystem::create_directories(h / ".mozilla/firefox/p1.default");
  WriteFileText(h / ".mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=p1.default\n");
  const auto policy = env.Root() / "firefox/policies/policies.json";
  std::filesystem::create_directories(policy.parent_path());
  const std::string policyText = R"({"policies":{"DisableAppUpdate":true}})";
  WriteFileText(policy, policyText);
  // The shared CA of an older build and another product's root, in the databases before.
  test::TempDir scratch;
  const std::string shared = "VELM DEBUG MODE CA Root - Shared01";
  // The .local/share location is not seeded, yet the CA is expected there below: an existing .pki
  // database does not keep the newer one from being created, while the reverse does not hold.
  for (const auto& db : {h / ".pki/nssdb", h / ".mozilla/firefox/p1.default"}) {
    AddForeignCA(db, shared, scratch);
    AddForeignCA(db, "Some Other Root", scratch);
  }

  InstallCertificates();
  // Read after the installation, which puts the CA into the vault. The raw ca pointer belongs to
  // store, so store has to outlive its uses.
  const TCertificateStore store = test::ReadOwnVault(env);
  const X509* ca = store.First().certificate.get();
  const std::string nick = test::CommonNameOf(ca);
  const std::string pem = CertificateToPem(ca);

  // Round 0 checks the first installation and round 1 the state after a repeated one, which must
  // neither add a second copy nor change anything else.
  for (int round = 0; round < 2; ++round) {
    for (const auto& db :
         {h / ".pki/nssdb", h / ".local/share/pki/nssdb", h / ".mozilla/firefox/p1.default"}) {
      EXPECT_EQ(CopiesIn(db, nick), 1) << db << " round " << round;
      EXPECT_EQ(CopiesIn(db, shared), 0) << db << " still trusts the shared CA";
      std::string exported =
          RunProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string(), "-n", nick, "-a"}).out;
      // certutil may end its PEM lines with CR LF, which would make equal certificates compare as
      // different.
      std::erase(exported, '\r');
      EXPECT_TRUE(exported == pem) << db << " holds another certificate under the CA's name";
      // The -K option lists private keys, so the CA's name must not show up in its output.
      EXPECT_EQ(RunProgram("/usr/bin/certutil", {"-K", "-d", "sql:" + db.string()}).out.find(nick),
                std::string::npos)
          << "no private key leaves the vault";
    }
    EXPECT_EQ(CopiesIn(h / ".pki/nssdb", "Some Other Root"), 1) << "other roots stay";
    // Nothing machine-wide, even for root: the CA is this user's alone.
    EXPECT_FALSE(std::filesystem::exists(env.Root() / "system-trust/usr/local/share/ca-certificates"));
    EXPECT_EQ(ReadFileText(policy), policyText);
    if (round == 0) InstallCertificates();
  }
}

TEST(TrustStores, ABrokenStoreIsNamedAndTheOthersStillGetTheCA) {
  ScopedAgentEnvironment env;
  const auto& h = env.Home();
  // A profile whose database is not a database.
  std::filesystem::create_directories(h / ".mozilla/firefox/broken");
  WriteFileText(h / ".mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=broken\n");
  // Both files of the SQLite format are spoiled, so neither the certificate nor the key part can
  // be opened.
  WriteFileText(h / ".mozilla/firefox/broken/cert9.db", "this is not sqlite");
  WriteFileText(h / ".mozilla/firefox/broken/key4.db", "this is not sqlite");

  try {
    InstallCertificates();
    FAIL() << "no error for the broken store";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // The message has to carry the full directory, so that the user can tell which of several
    // profiles failed.
    EXPECT_NE(text.find("the NSS database " + (h / ".mozilla/firefox/broken").string()), std::string::npos)
        << text;
  }
  // The vault is readable after the exception, so a failing store does not cost the user the new
  // CA.
  const TCertificateStore store = test::ReadOwnVault(env);
  const std::string nick = test::CommonNameOf(store.First().certificate.get());
  EXPECT_EQ(CopiesIn(h / ".pki/nssdb", nick), 1);
  EXPECT_EQ(CopiesIn(h / ".local/share/pki/nssdb", nick), 1);
  EXPECT_NE(env.Log().find("broken"), std::string::npos);
}

TEST(TrustStores, TheSystemStoreFilesOfTheAgentAreFound) {
  ScopedAgentEnvironment env;
  // Has to come after env, which sets up the environment that these locations are read from.
  const TTrustStoreLocations where = TTrustStoreLocations::FromEnvironment();
  EXPECT_TRUE(AgentCAsInSystemStore(where).empty());
  const auto dir = where.LocalCertificatesDir();
  std::filesystem::create_directories(dir);
  // Only the first name qualifies: the second has no identifier after the underscore, the third
  // has another extension and the last another prefix. The content "x" is no certificate, so files
  // are recognised by name alone.
  for (const char* name : {"velmdebug_0123456789abcdef.crt", "velmdebug_.crt", "velmdebug_x.pem", "other_1.crt"})
    WriteFileText(dir / name, "x");
  EXPECT_EQ(AgentCAsInSystemStore(where), std::vector<std::filesystem::path>{dir / "velmdebug_0123456789abcdef.crt"});
}

}  // namespace
}  // namespace velm
