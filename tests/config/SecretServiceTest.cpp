// The passwords of the configuration store in a real Secret Service (gnome-keyring on a private session
// bus, started by with-secret-service): the file keeps only the marker, older files in the clear are read
// and moved, deleting removes the item, and a locked keyring falls back to the private file.
#include <gio/gio.h>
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

// A Secret Service that has taken its name on the bus and never answers (a hung keyring daemon): every
// call to it is dropped unread.
class SilentService {
 public:
  SilentService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    EXPECT_EQ(result, 1u) << "the name was not ours";
  }
  ~SilentService() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// Run on a bus of its own without a keyring (a hung service is given up for the rest of the process).
TEST(SecretServiceUnanswered, AServiceThatNeverAnswersCostsOneBoundedWaitThenTheFileIsUsed) {
  test::ScopedDataDir data;  // the agent's own files (the event log's fallback) stay out of the user's
  SilentService silent;
  test::TempDir dir;
  const std::filesystem::path file = dir.Path() / "velmdebug.config";
  TConfigManager::OpenFile(file);
  auto start = std::chrono::steady_clock::now();
  TConfigManager::WriteString("ProxyPass", "kept although the service hangs");
  EXPECT_LE(std::chrono::steady_clock::now() - start, TSecretService::kDeadline + std::chrono::seconds(1));
  EXPECT_NE(test::ReadFileText(file).find("kept although the service hangs"), std::string::npos);

  // The hung service is not waited for again.
  start = std::chrono::steady_clock::now();
  TConfigManager::WriteString("VaultPassword", "second");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  TConfigManager::OpenFile(file);
  EXPECT_EQ(TConfigManager::ReadString("ProxyPass"), "kept although the service hangs");
  EXPECT_EQ(TConfigManager::ReadString("VaultPassword"), "second");
}

}  // namespace
}  // namespace velm
