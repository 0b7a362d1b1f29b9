// The passwords of the configuration store in a real Secret Service (gnome-keyring on a private session
// bus, started by with-secret-service): the file keeps only the marker, older files in the clear are read
// and moved, deleting removes the item, and a locked keyring falls back to the private file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "config/ConfigManager.h"
#include "config/SecretService.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("VELM_PRIVATE_SECRET_BUS"), nullptr) << "run through with-secret-service";
    TConfigManager::OpenFile(File());
  }
  std::filesystem::path File() const { return dir.Path() / "velmdebug.config"; }
  std::string FileText() const { return test::ReadFileText(File()); }
  // What the service itself holds for a setting of this file.
  std::optional<std::string> Stored(const std::string& key) const {
    std::string value, why;
    const TSecretService::TResult result = TSecretService::Lookup(File(), key, value, why);
    EXPECT_NE(result, TSecretService::TResult::Unavailable) << why;
    if (result != TSecretService::TResult::Ok) return std::nullopt;
    return value;
  }

  test::TempDir dir;
};

TEST_F(SecretServiceTest, APasswordGoesToTheServiceAndTheFileKeepsOnlyTheMarker) {
  TConfigManager::WriteString("ProxyHost", "proxy.example.com");
  TConfigManager::WriteString("ProxyPass", "pa:ss w0rd<&>");
  TConfigManager::WriteString("VaultPassword", "customer secret");
  const std::string text = FileText();
  EXPECT_EQ(text.find("pa:ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("customer secret"), std::string::npos) << text;
  EXPECT_NE(text.find("proxy.example.com"), std::string::npos) << "other settings stay in the file";
  EXPECT_EQ(Stored("ProxyPass"), "pa:ss w0rd<&>");
  EXPECT_EQ(Stored("VaultPassword"), "customer secret");

  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "pa:ss w0rd<&>");
  // A new process (the reopened store) reads the values back from the service.
  TConfigManager::OpenFile(File());
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "pa:ss w0rd<&>");
  EXPECT_EQ(TConfigManager::ReadString("VaultPassword"), "customer secret");

  // A changed value replaces the item; the file does not change.
  TConfigManager::WriteString("ProxyPass", "second");
  EXPECT_EQ(FileText(), text);
  EXPECT_EQ(Stored("ProxyPass"), "second");
  TConfigManager::OpenFile(File());
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "second");
}

TEST_F(SecretServiceTest, AnOlderFileInTheClearIsReadAndItsPasswordsMoveOnTheNextSave) {
  test::WriteFileText(File(), "<CONFIG ProxyPass=\"old clear\" VaultPassword=\"old vault\" Port=\"26000\"/>");
  TConfigManager::OpenFile(File());
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "old clear");
  EXPECT_EQ(TConfigManager::ReadString("VaultPassword"), "old vault");
  EXPECT_NE(FileText().find("old clear"), std::string::npos) << "reading changes nothing";

  TConfigManager::WriteBool("AutoRestart", true);
  const std::string text = FileText();
  EXPECT_EQ(text.find("old clear"), std::string::npos) << text;
  EXPECT_EQ(text.find("old vault"), std::string::npos) << text;
  EXPECT_NE(text.find("26000"), std::string::npos);
  TConfigManager::OpenFile(File());
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "old clear");
  EXPECT_EQ(TConfigManager::ReadString("VaultPassword"), "old vault");
}

TEST_F(SecretServiceTest, DeletingOrEmptyingAPasswordRemovesTheItem) {
  TConfigManager::WriteString("ProxyPass", "to be deleted");
  TConfigManager::WriteString("VaultPassword", "to be emptied");
  TConfigManager::DeleteValue("ProxyPass");
  TConfigManager::WriteString("VaultPassword", "");
  EXPECT_EQ(Stored("ProxyPass"), std::nullopt);
  EXPECT_EQ(Stored("VaultPassword"), std::nullopt);
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass", "absent"), "absent");
  EXPECT_EQ(TConfigManager::ReadString("VaultPassword", "absent"), "");
  EXPECT_EQ(FileText().find(TConfigManager::kSecretServiceMarker), std::string::npos);
}

TEST_F(SecretServiceTest, AMarkerWhoseItemIsGoneReadsAsEmptyAndANewValueIsStored) {
  // The file came from another machine, or the item was removed with the keyring's own tools.
  test::WriteFileText(File(),
                      std::string("<CONFIG ProxyPass=\"") + TConfigManager::kSecretServiceMarker + "\"/>");
  TConfigManager::OpenFile(File());
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass", "none"), "none");
  TConfigManager::WriteString("ProxyPass", "entered again");
  EXPECT_EQ(Stored("ProxyPass"), "entered again");
  TConfigManager::OpenFile(File());
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "entered again");
}

// Run on its own bus (the keyring cannot be unlocked again without a prompt).
TEST_F(SecretServiceTest, LockedKeyringFallsBackToThePrivateFile) {
  TConfigManager::WriteString("ProxyPass", "stored while unlocked");
  const test::RunResult lock = test::RunProgram(
      "/usr/bin/gdbus",
      {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
       "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/aliases/default']"});
  ASSERT_EQ(lock.exitCode, 0) << lock.err;

  // The stored value cannot be read now: it counts as empty (and the lookup does not wait for a prompt).
  TConfigManager::OpenFile(File());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass", "none"), "none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, TSecretService::kDeadline);

  // A new value stays in the file, which only the user can read.
  TConfigManager::WriteString("VaultPassword", "kept in the file");
  EXPECT_NE(FileText().find("kept in the file"), std::string::npos);
  EXPECT_EQ(TConfigManager::ReadString("VaultPassword"), "kept in the file");
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace velm
