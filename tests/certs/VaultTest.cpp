// The vault file and every branch of loading the CA: creation, recreation, renewal, supplied CA files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CertTestSupport.h"
#include "certs/CertificateAuthority.h"
#include "certs/Vault.h"
#include "config/ConfigManager.h"

namespace velm {
namespace {

using test::CommonNameOf;
using test::ReadFileText;
using test::ScopedAgentEnvironment;
using test::ScopedProductName;
using test::SharedTestCA;
using test::WriteFileText;

// Stands apart from the generated password of the own vault. The tests use it both to show that
// the machine's password does not open an own vault and to encrypt supplied files that fall back
// to it.
constexpr const char* kPassword = "test-vault-password";  // AgentEnvironment's machine setting

// The own vault's password as the configuration store gives it.
std::string OwnPassword() { return TConfigManager::ReadString(kOwnVaultPasswordKey); }

// Covers only the certificate of the first entry, not its key, so equal text means the same
// certificate and says nothing about the private key. It needs a store with at least one entry.
std::string Pem(const TCertificateStore& s) { return CertificateToPem(s.First().certificate.get()); }

TEST(VaultFile, RoundTripAndTheOpenSslToolSeesTheLegacyAlgorithms) {
  test::TempDir dir;
  const auto file = dir.Path() / "vault.db";
  WriteVault(SharedTestCA(), file, "pa&ss w0rd");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns in st_mode, so just the permission
  // bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const TCertificateStore back = ReadVault(file, "pa&ss w0rd");
  // Asserted rather than expected, because First() below relies on there being an entry.
  ASSERT_EQ(back.Entries().size(), 1u);
  // The two libcrypto comparisons report equality differently: X509_cmp gives 0 for equal
  // certificates, while EVP_PKEY_eq gives 1 for equal keys and 0 or a negative number otherwise.
  // Hence the different expected values here and below.
  EXPECT_EQ(X509_cmp(back.First().certificate.get(), SharedTestCA().certificate.get()), 0);
  ASSERT_TRUE(back.First().privateKey);
  EXPECT_EQ(EVP_PKEY_eq(back.First().privateKey.get(), SharedTestCA().privateKey.get()), 1);

  // Three failures end in the same exception type: a real vault opened with the wrong password, a
  // file that exists but holds PEM-like text instead of PKCS#12, and a path with no file. Reading
  // a missing vault therefore does not create one silently.
  EXPECT_THROW(ReadVault(file, "wrong"), std::runtime_error);
  WriteFileText(dir.Path() / "garbage", "-----BEGIN CERTIFICATE-----\nnot pkcs12\n");
  EXPECT_THROW(ReadVault(dir.Path() / "garbage", "pa&ss w0rd"), std::runtime_error);
  EXPECT_THROW(ReadVault(dir.Path() / "missing", "x"), std::runtime_error);

  // An independent reader checks the file, so a mistake made alike in WriteVault and ReadVault
  // would still show. The -legacy option loads the provider that holds 40-bit RC2, without which
  // OpenSSL 3 cannot decrypt the certificate part.
  const test::RunResult r = test::RunProgram(
      "/usr/bin/openssl",
      {"pkcs12", "-info", "-legacy", "-noout", "-in", file.string(), "-passin", "pass:pa&ss w0rd"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Both streams are joined because the tool prints the -info lines on its error stream, and the
  // search should not depend on which one it uses.
  const std::string info = r.out + r.err;
  // The key bag and the certificate bag use different algorithms, triple DES for the key and
  // 40-bit RC2 for the certificate, each with 2048 iterations. The text is the tool's own wording,
  // so both algorithm and iteration count are pinned.
  EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos)
      << info;
  EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos)
      << info;
}

// The first load finds an empty data folder and must create everything; the second finds the vault
// and must change nothing but the certificate copy.
TEST(LoadCertificateAuthority, CreatesTheVaultOnceThenLoadsTheSameCA) {
  ScopedAgentEnvironment env;
  EXPECT_EQ(GetVaultFilePath(), env.DataDir() / "ca" / "vault.db");
  const TCertificateStore first = LoadCertificateAuthority();
  ASSERT_TRUE(std::filesystem::exists(env.Vault()));
  // A password of its own, in the user's private settings, never the machine's shared one.
  const std::string password = OwnPassword();
  // 48 hexadecimal digits stand for 24 bytes, or 192 bits. The next check rejects upper-case
  // digits as well as other characters.
  EXPECT_EQ(password.size(), 48u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
  EXPECT_EQ(Pem(ReadVault(env.Vault(), password)), Pem(first));
  EXPECT_THROW(ReadVault(env.Vault(), kPassword), std::runtime_error);
  ASSERT_TRUE(first.First().privateKey);
  EXPECT_EQ(test::KeyBits(first.First().certificate.get()), 4096);
  EXPECT_EQ(ReadFileText(GetCACertificateCopyPath()), Pem(first));
  EXPECT_EQ(GetCACertificateCopyPath(), env.DataDir() / "ca" / "velmdebug_ca.cer");

  // The copy is rewritten on every load; the vault is not.
  std::filesystem::remove(GetCACertificateCopyPath());
  // The raw bytes are compared, not just the CA, because PKCS#12 encryption normally takes fresh
  // random salts: writing the same CA again would give other bytes.
  const std::string vaultBytes = ReadFileText(env.Vault());
  const TCertificateStore second = LoadCertificateAuthority();
  EXPECT_EQ(Pem(second), Pem(first));
  EXPECT_EQ(ReadFileText(GetCACertificateCopyPath()), Pem(first));
  EXPECT_EQ(ReadFileText(env.Vault()), vaultBytes);

  // A server certificate from it verifies against the copy alone.
  const TCertificateEntry server = GenerateServerCertificate(second.First());
  // The server certificate is signed with the key from the second load but checked against the
  // certificate of the first, which shows that the key survived the trip through the vault.
  EXPECT_TRUE(test::SignedBy(server.certificate.get(), first.First().certificate.get()));
}

// Each case starts from a vault that loads, spoils one thing, and expects a new CA instead of an
// error. This holds for generated vaults; a supplied file that cannot be read is an error and
// stays untouched, as SuppliedCAFile shows.
TEST(LoadCertificateAuthority, UnreadableGeneratedVaultIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"garbage", [](const std::filesystem::path& v) { WriteFileText(v, "not a vault"); }},
      // For example after the product name changed and with it the password.
      {"other password",
       [](const std::filesystem::path& v) { WriteVault(SharedTestCA(), v, "another password"); }},
      // The settings file was lost: a new password comes with the new CA.
      {"no password", [](const std::filesystem::path&) { TConfigManager::DeleteValue(kOwnVaultPasswordKey); }},
  };
  for (const Case& c : cases) {
    ScopedAgentEnvironment env;
    WriteOwnVault(env, SharedTestCA(), "first password");
    c.spoil(env.Vault());
    // A recognisable stale copy, so that the later comparison proves the load overwrote it and did
    // not merely create a missing file.
    WriteFileText(env.DataDir() / "ca" / "velmdebug_ca.cer", "old copy");
    const TCertificateStore store = LoadCertificateAuthority();
    // A nonzero result means another certificate. In the last two cases the spoiled vault still
    // holds the shared test CA, so this also rules out that it was opened by some other password.
    EXPECT_NE(X509_cmp(store.First().certificate.get(), SharedTestCA().certificate.get()), 0) << c.name;
    // The password is read after the load on purpose: in the \"no password\" case it did not exist
    // before, and the load stored a new one.
    EXPECT_EQ(Pem(ReadVault(env.Vault(), OwnPassword())), Pem(store)) << c.name;
    EXPECT_EQ(ReadFileText(GetCACertificateCopyPath()), Pem(store)) << c.name;
    EXPECT_NE(env.Log().find("cannot be read"), std::string::npos) << c.name;
  }
}

// The two cases sit on either side of the 15-day limit: 14 days left gives a different
// certificate, 16 days left gives the old one back. Exactly 15 is left out, as the time passing
// between making the CA and checking it would decide the result.
TEST(LoadCertificateAuthority, RenewsAGeneratedCAWithLessThan15DaysLeft) {
  struct Case {
    int daysLeft;
    bool renewed;
  } cases[] = {{14, true}, {16, false}};
  for (const Case& c : cases) {
    ScopedAgentEnvironment env;
    const TCertificateEntry old = test::CAExpiringIn(c.daysLeft);
    WriteOwnVault(env, old, "own password");
    const TCertificateStore store = LoadCertificateAuthority();
    const bool renewed = X509_cmp(store.First().certificate.get(), old.certificate.get()) != 0;
    EXPECT_EQ(renewed, c.renewed) << c.daysLeft;
    EXPECT_FALSE(ExpiresWithin(store.First().certificate.get(), 15)) << c.daysLeft;
    // Renewal replaces the CA but keeps the password: the vault still opens with the one stored
    // before the load.
    EXPECT_EQ(Pem(ReadVault(env.Vault(), "own password")), Pem(store)) << c.daysLeft;
    EXPECT_EQ(ReadFileText(GetCACertificateCopyPath()), Pem(store)) << c.daysLeft;
  }
}

// Walks one configured path through its states in order: missing file, unreadable file, valid
// file, valid file with the wrong password, and finally a path named vault.db. Later steps depend
// on the settings and files left by earlier ones. The product name matters, since built-in
// products ignore these settings.
TEST(LoadCertificateAuthority, SuppliedCAFile) {
  ScopedProductName product("Acme Print");
  ScopedAgentEnvironment env;
  const auto pfx = env.Root() / "customer.pfx";
  TConfigManager::WriteString("VaultFilePath", pfx.string());
  TConfigManager::WriteString("VaultPassword", "customer secret");
  EXPECT_EQ(GetVaultFilePath(), pfx);
  EXPECT_EQ(GetVaultPassword(), "customer secret");

  // Turns the outcome of a load into text, so that failures and success can be compared the same
  // way; \"loaded\" means that nothing was thrown.
  auto message = [] {
    try {
      LoadCertificateAuthority();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  EXPECT_EQ(message(),
            "The specified Certificate Authority file path `" + pfx.string() + "` does not exist!");
  // A missing supplied file must not be filled with a generated CA, which the customer would never
  // have chosen.
  EXPECT_FALSE(std::filesystem::exists(pfx));

  const std::string notValid =
      "The specified Certificate Authority file path `" + pfx.string() +
      "` is not valid. Verify the file is PFX format and the specified password is correct.";
  // The first file is valid PKCS#12 under another password, the second is PEM and no PKCS#12 at
  // all. Both give the same message, which therefore names both possible causes.
  for (const std::string& bytes :
       {EncodePfx(SharedTestCA(), "wrong password"), CertificateToPem(SharedTestCA().certificate.get())}) {
    WriteFileText(pfx, bytes);
    EXPECT_EQ(message(), notValid);
    EXPECT_EQ(ReadFileText(pfx), bytes) << "the supplied file stays untouched";
  }

  // A supplied CA is never renewed, even close to its end.
  const TCertificateEntry expiring = test::CAExpiringIn(3);
  // Three days is well under the 15-day limit that makes a generated CA be renewed.
  WriteFileText(pfx, EncodePfx(expiring, "customer secret"));
  const TCertificateStore store = LoadCertificateAuthority();
  EXPECT_EQ(X509_cmp(store.First().certificate.get(), expiring.certificate.get()), 0);
  EXPECT_EQ(ReadFileText(GetCACertificateCopyPath()), Pem(store));
  EXPECT_FALSE(std::filesystem::exists(env.Vault()));

  // Without a user password the machine's is used.
  TConfigManager::DeleteValue("VaultPassword");
  // The file is still encrypted with \"customer secret\", so falling back to the machine's
  // password makes the same file that just loaded invalid again.
  EXPECT_EQ(GetVaultPassword(), kPassword);
  EXPECT_EQ(message(), notValid);

  // A supplied path ending with vault.db counts as generated and is created when missing.
  const auto own = env.Root() / "custom" / "vault.db";
  TConfigManager::WriteString("VaultFilePath", own.string());
  EXPECT_EQ(message(), "loaded");
  EXPECT_TRUE(std::filesystem::exists(own));
}

// Uses EXPECT because ASSERT cannot return from a function with a result. If stat fails, the
// zeroed structure gives mode 0, which matches none of the modes expected here.
unsigned ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 0777;
}

TEST(LoadCertificateAuthority, VaultIsPrivateToItsOwner) {
  {
    // The user's own vault: 0600 in a 0700 folder, and a folder that an older build left open is narrowed.
    ScopedAgentEnvironment env;
    std::filesystem::create_directories(env.DataDir() / "ca");
    // Set explicitly because the mode that create_directories leaves depends on the umask of the
    // process running the test.
    chmod((env.DataDir() / "ca").c_str(), 0755);
    const TCertificateStore store = LoadCertificateAuthority();
    EXPECT_EQ(ModeOf(env.Vault()), 0600u);
    EXPECT_EQ(ModeOf(env.DataDir() / "ca"), 0700u);
    EXPECT_EQ(ModeOf(TConfigManager::FilePath()), 0600u) << "the file that keeps its password";
    const X509* ca = store.First().certificate.get();
    EXPECT_TRUE(HasNameConstraints(ca));
    EXPECT_TRUE(IsForServerAuthenticationOnly(ca));
  }
  {
    // A vault elsewhere (beside a developer build, or a configured path) belongs to its owner alone; one
    // that an older build left readable is made private at the next load.
    ScopedProductName product("Acme Print");
    ScopedAgentEnvironment env;
    const auto own = env.Root() / "dev" / "vault.db";
    TConfigManager::WriteString("VaultFilePath", own.string());
    LoadCertificateAuthority();
    EXPECT_EQ(ModeOf(own), 0600u);
    // Widened after a first load has created the vault, so the second load has to correct the mode
    // of an existing file, not choose it for a new one.
    chmod(own.c_str(), 0644);
    LoadCertificateAuthority();
    EXPECT_EQ(ModeOf(own), 0600u);
  }
}

TEST(LoadCertificateAuthority, ASuppliedCAWithoutNameConstraintsIsLeftAsItIs) {
  ScopedProductName product("Acme Print");
  ScopedAgentEnvironment env;
  const auto pfx = env.Root() / "customer.pfx";
  TConfigManager::WriteString("VaultFilePath", pfx.string());
  const TCertificateEntry supplied = test::UnconstrainedCA();
  // No VaultPassword is written in this test, so the file is encrypted with the machine's
  // password, the one the load falls back to.
  WriteFileText(pfx, EncodePfx(supplied, kPassword));
  const std::string before = ReadFileText(pfx);
  const TCertificateStore store = LoadCertificateAuthority();
  EXPECT_EQ(X509_cmp(store.First().certificate.get(), supplied.certificate.get()), 0);
  EXPECT_EQ(ReadFileText(pfx), before);
}

// Settings that work for other products are written here and must have no effect. \"Velmora Plus\"
// shows that the product name is matched by its beginning, not as a whole.
TEST(LoadCertificateAuthority, BuiltInVaultIgnoresTheUserSettings) {
  for (const char* product : {"Velmora", "Velmora Plus", "Inkway"}) {
    ScopedProductName name(product);
    ScopedAgentEnvironment env;
    TConfigManager::WriteString("VaultFilePath", (env.Root() / "customer.pfx").string());
    TConfigManager::WriteString("VaultPassword", "customer secret");
    EXPECT_EQ(GetVaultFilePath(), env.Vault()) << product;
    // Nothing has been loaded in this environment yet. The password is fetched first and only then
    // compared with the configuration store, which must hold the same value afterwards.
    const std::string password = GetVaultPassword();
    EXPECT_EQ(password, OwnPassword()) << product;
    EXPECT_EQ(password.size(), 48u) << product;
  }
  ScopedProductName lower("velmora");
  ScopedAgentEnvironment env;
  const auto pfx = env.Root() / "customer.pfx";
  TConfigManager::WriteString("VaultFilePath", pfx.string());
  TConfigManager::WriteString("VaultPassword", "customer secret");
  EXPECT_EQ(GetVaultFilePath(), pfx) << "the prefix test is case-sensitive";
  EXPECT_EQ(GetVaultPassword(), "customer secret");
}

// A password that exists but cannot be fetched differs from one that is gone: a lost password
// leads to a new CA, whereas here replacing the vault would discard a CA that may become readable
// again.
TEST(LoadCertificateAuthority, MissingPasswordIsAClearErrorAndKeepsTheVault) {
  {
    // The own vault's password kept in a Secret Service that cannot give it (none runs here).
    ScopedAgentEnvironment env;
    WriteOwnVault(env, SharedTestCA(), TConfigManager::kSecretServiceMarker);
    const std::string before = ReadFileText(env.Vault());
    try {
      LoadCertificateAuthority();
      // FAIL records the failure and returns from the test without throwing, so the handler below
      // does not mistake it for the expected error.
      FAIL() << "loaded without a password";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("kept in the Secret Service"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFileText(env.Vault()), before);
  }
  {
    // A supplied vault without a user password and a machine setting file without one.
    ScopedProductName product("Acme Print");
    ScopedAgentEnvironment env;
    const auto pfx = env.Root() / "customer.pfx";
    WriteFileText(pfx, EncodePfx(SharedTestCA(), kPassword));
    TConfigManager::WriteString("VaultFilePath", pfx.string());
    const std::string before = ReadFileText(pfx);
    // The supplied file would open with the machine's usual password. Emptying the machine setting
    // file is what removes the last source of one.
    test::WriteFileText(env.MachineConfig(), "<CONFIG/>");
    try {
      LoadCertificateAuthority();
      FAIL() << "loaded without a password";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("VaultPassword"), std::string::npos) << text;
      EXPECT_NE(text.find(env.MachineConfig().string()), std::string::npos) << text;
    }
    EXPECT_EQ(ReadFileText(pfx), before);
  }
}

}  // namespace
}  // namespace velm
