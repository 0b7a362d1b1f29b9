// The trust store installation against the real certutil and update-ca-certificates, in a test tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CertTestSupport.h"
#include "certs/FirefoxPolicy.h"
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
  const test::RunResult r = RunProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string()});
  int count = 0;
  std::size_t at = 0;
  while ((at = r.out.find(nickname, at)) != std::string::npos) {
    ++count;
    at += nickname.size();
  }
  return count;
}

std::vector<std::filesystem::path> Dirs(const std::vector<TNssDatabase>& dbs) {
  std::vector<std::filesystem::path> out;
  for (const auto& db : dbs) out.push_back(db.Dir);
  return out;
}

TEST(TrustStores, BrowserDatabasesOfAHome) {
  test::TempDir home;
  const auto& h = home.Path();
  // A fresh home: both Chromium locations, since releases differ in which one they read.
  EXPECT_EQ(Dirs(FindUserNssDatabases(h)),
            (std::vector<std::filesystem::path>{h / ".local/share/pki/nssdb", h / ".pki/nssdb"}));

  // Only the newer location in use: the older one is not brought back.
  std::filesystem::create_directories(h / ".local/share/pki/nssdb");
  EXPECT_EQ(Dirs(FindUserNssDatabases(h)),
            (std::vector<std::filesystem::path>{h / ".local/share/pki/nssdb"}));

  std::filesystem::create_directories(h / ".pki/nssdb");
  std::filesystem::create_directories(h / "snap/chromium/current");
  std::filesystem::create_directories(h / "snap/other-app/current");
  std::filesystem::create_directories(h / ".mozilla/firefox/abc.default-release");
  std::filesystem::create_directories(h / "elsewhere/profile");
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
  EXPECT_FALSE(dbs[3].Create) << "a Firefox profile's directory is Firefox's";
}

TEST(TrustStores, InstallsEverywhereOnceAndAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "the system store and the policy are installed by root only";
  ScopedAgentEnvironment env;
  const auto& h = env.Home();
  std::filesystem::create_directories(h / ".mozilla/firefox/p1.default");
  WriteFileText(h / ".mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=p1.default\n");
  const auto policy = env.Root() / "firefox/policies/policies.json";
  std::filesystem::create_directories(policy.parent_path());
  WriteFileText(policy, R"({"policies":{"DisableAppUpdate":true}})");

  InstallCertificates();
  const TCertificateStore store = ReadVault(env.Vault(), "test-vault-password");
  const X509* ca = store.First().certificate.get();
  const std::string nick = test::CommonNameOf(ca);
  const TTrustStoreLocations where = TTrustStoreLocations::FromEnvironment();
  const auto systemFile = SystemStoreFile(where, ca);
  const std::string pem = CertificateToPem(ca);

  for (int round = 0; round < 2; ++round) {
    for (const auto& db :
         {h / ".pki/nssdb", h / ".local/share/pki/nssdb", h / ".mozilla/firefox/p1.default"}) {
      EXPECT_EQ(CopiesIn(db, nick), 1) << db << " round " << round;
      std::string exported =
          RunProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string(), "-n", nick, "-a"}).out;
      std::erase(exported, '\r');
      EXPECT_TRUE(exported == pem) << db << " holds another certificate under the CA's name";
      EXPECT_EQ(RunProgram("/usr/bin/certutil", {"-K", "-d", "sql:" + db.string()}).out.find(nick),
                std::string::npos)
          << "no private key leaves the vault";
    }
    EXPECT_EQ(systemFile.parent_path(), env.Root() / "system-trust/usr/local/share/ca-certificates");
    EXPECT_EQ(ReadFileText(systemFile), pem);
    const std::string bundle = ReadFileText(env.Root() / "system-trust/etc/ssl/certs/ca-certificates.crt");
    EXPECT_NE(bundle.find(pem), std::string::npos);
    EXPECT_EQ(bundle.find(pem), bundle.rfind(pem)) << "one copy in the bundle";
    EXPECT_EQ(
        ReadFileText(policy),
        R"({"policies":{"DisableAppUpdate":true,"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" +
            systemFile.string() + R"("]}}})");
    if (round == 0) InstallCertificates();
  }
}

TEST(TrustStores, ABrokenStoreIsNamedAndTheOthersStillGetTheCA) {
  if (geteuid() != 0) GTEST_SKIP() << "the system store and the policy are installed by root only";
  ScopedAgentEnvironment env;
  const auto& h = env.Home();
  // A profile whose database is not a database, and a policy file that cannot be replaced.
  std::filesystem::create_directories(h / ".mozilla/firefox/broken");
  WriteFileText(h / ".mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=broken\n");
  WriteFileText(h / ".mozilla/firefox/broken/cert9.db", "this is not sqlite");
  WriteFileText(h / ".mozilla/firefox/broken/key4.db", "this is not sqlite");
  WriteFileText(env.Root() / "firefox", "a file where the policy directory should be");

  try {
    InstallCertificates();
    FAIL() << "no error for the broken stores";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("the NSS database " + (h / ".mozilla/firefox/broken").string()), std::string::npos)
        << text;
    EXPECT_NE(text.find("Error trying to set the Firefox policies.json file:\r\n"), std::string::npos)
        << text;
  }
  const TCertificateStore store = ReadVault(env.Vault(), "test-vault-password");
  const std::string nick = test::CommonNameOf(store.First().certificate.get());
  EXPECT_EQ(CopiesIn(h / ".pki/nssdb", nick), 1);
  EXPECT_EQ(CopiesIn(h / ".local/share/pki/nssdb", nick), 1);
  EXPECT_TRUE(SystemStoreHolds(TTrustStoreLocations::FromEnvironment(), store.First().certificate.get()));
  EXPECT_NE(env.Log().find("broken"), std::string::npos);
}

}  // namespace
}  // namespace velm
