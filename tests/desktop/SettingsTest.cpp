// The settings window: site lists, proxy, certificate authority and SAN list, the watcher size, and file
// errors that leave the window usable.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "DesktopTestSupport.h"
#include "certs/CertificateAuthority.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "desktop/QtDesktop.h"
#include "desktop/SettingsForm.h"
#include "desktop/TrayWindow.h"
#include "server/WhiteListForm.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::AnswerNextModal;
using test::QtWaitFor;

// A test calls Open first, since Child and Click work on the form it stores. Click runs the
// button's handler to its end, including a message box opened with exec(), so a test that expects
// a box must arm AnswerNextModal before the click; afterwards no further waiting is needed to read
// what it showed.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsForm* Open() {
    // The function supplies the watcher's default thread count, and the 4 reappears in the spin
    // box when no size has been saved.
    form = new SettingsForm([] { return 4; });
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form));
    return form;
  }
  // Deleting null does nothing, so this also suits a test whose window has already deleted itself
  // and thereby cleared the QPointer.
  void TearDown() override { delete form.data(); }
  template <class W>
  W* Child(const char* name) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; the message
    // names the child that was not found.
    W* w = form->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* button) { QTest::mouseClick(Child<QPushButton>(button), Qt::LeftButton); }

  test::ScopedDataDir data;
  // A QPointer turns null when the form is destroyed elsewhere, which the last test relies on to
  // see the window go.
  QPointer<SettingsForm> form;
};

TEST_F(SettingsTest, OpeningCreatesTheMissingFilesAndShowsEveryTab) {
  ASSERT_FALSE(std::filesystem::exists(GetSANListPath()));
  // Written before Open because the form takes its values from the settings when it is built.
  TConfigManager::WriteString("ProxyHost", "proxy.lan");
  TConfigManager::WriteString("ProxyAuth", "KERBEROS");  // outside the list: nothing selected
  Open();
  EXPECT_TRUE(std::filesystem::exists(GetSANListPath()));
  EXPECT_TRUE(std::filesystem::exists(AllowListPath()));
  EXPECT_TRUE(std::filesystem::exists(BlockListPath()));
  EXPECT_EQ(form->windowTitle(), "VELM DEBUG MODE - Settings");
  EXPECT_EQ(form->size(), QSize(615, 447));
  EXPECT_EQ(Child<QLineEdit>("txtProxyHost")->text(), "proxy.lan");
  EXPECT_EQ(Child<QComboBox>("cboProxyAuth")->currentIndex(), -1);
  EXPECT_EQ(Child<QLineEdit>("txtProxyPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Child<QSpinBox>("sePrintJobsWatcherThreads")->value(), 4);
  EXPECT_EQ(Child<QLabel>("Label1")->text(), "Authorized Sites with permanent access");

  auto* tabs = Child<QTabWidget>("tabSettings");
  EXPECT_EQ(tabs->currentIndex(), 0);
  // The order follows the tab indexes, so each picture gets the name of the tab it shows.
  const char* names[] = {"settings-sites", "settings-proxy", "settings-certificate", "settings-advanced"};
  for (int i = 0; i < 4; ++i) {
    tabs->setCurrentIndex(i);
    // Lets the newly chosen tab be laid out and painted before its picture is taken.
    QCoreApplication::processEvents();
    test::Screenshot(form, names[i]);
  }
  // The unknown authentication counts as the empty item when the proxy is saved.
  auto seen = AnswerNextModal();
  Click("btnProxyApply");
  EXPECT_TRUE(seen->seen);
  // The second argument is what comes back when there is no value, so this shows that KERBEROS was
  // removed, while the host entered beside it was kept.
  EXPECT_EQ(TConfigManager::ReadString("ProxyAuth", "<absent>"), "<absent>");
  EXPECT_EQ(TConfigManager::ReadString("ProxyHost"), "proxy.lan");
}

TEST_F(SettingsTest, AddOnTheBlockedTabWritesTheBlockListOnly) {
  Open();
  // Index 1 is the blocked list. The add, delete and clear buttons act on the list whose tab is
  // showing, and the caption changes with it.
  Child<QTabWidget>("pageControl1")->setCurrentIndex(1);
  EXPECT_EQ(Child<QLabel>("Label1")->text(), "Banned Sites");
  struct Case {
    const char* typed;
    const char* entry;
  };
  // The first case loses its scheme and path, gets a lower-case host and keeps its port. The
  // wildcard and the bare host with a port are stored as typed.
  const Case cases[] = {{"https://Shop.Example.com:8443/cart", "shop.example.com:8443"},
                        {"http://plain.example.net", "plain.example.net"},
                        {"*.example.com:*", "*.example.com:*"},
                        {"intranet:8080", "intranet:8080"}};
  // Grows with each case, so every step also checks that earlier entries stay in place and in
  // order.
  std::string expected;
  for (const Case& c : cases) {
    Child<QLineEdit>("txtURL")->setText(c.typed);
    Click("btnAdd");
    expected += std::string(c.entry) + "\r\n";
    EXPECT_EQ(test::ReadFileText(BlockListPath()), expected) << c.typed;
    EXPECT_TRUE(Child<QLineEdit>("txtURL")->text().isEmpty());
  }
  EXPECT_EQ(test::ReadFileText(AllowListPath()), "");
  EXPECT_EQ(CheckSite("https://shop.example.com:8443"), SiteCheck::Blocked);

  // Empty and malformed entries are refused with a message and change nothing.
  for (const char* bad : {"", "   ", "not a site!", "host:99999"}) {
    // The cases are nothing at all, only blanks, characters no host name has, and a port above
    // 65535.
    Child<QLineEdit>("txtURL")->setText(bad);
    auto seen = AnswerNextModal();
    Click("btnAdd");
    EXPECT_TRUE(seen->seen) << bad;
    EXPECT_EQ(seen->icon, QMessageBox::Warning) << bad;
    EXPECT_EQ(test::ReadFileText(BlockListPath()), expected) << bad;
  }

  // Delete removes the selected lines of the visible list and saves it.
  auto* blocked = Child<QListWidget>("blockedLst");
  // Row 1 is plain.example.net, the second entry added, so the other three must remain in their
  // order.
  blocked->item(1)->setSelected(true);
  Click("deleteBtn");
  EXPECT_EQ(test::ReadFileText(BlockListPath()),
            "shop.example.com:8443\r\n*.example.com:*\r\nintranet:8080\r\n");
  Click("clearBtn");
  EXPECT_EQ(test::ReadFileText(BlockListPath()), "");
}

TEST_F(SettingsTest, ApplyWithAnEmptyProxyDeletesAllFiveKeysAndSaysSo) {
  // Every key gets a value first, so that its absence afterwards comes from Apply. ProxyAuth needs
  // one the combo box offers, or nothing would be selected.
  for (const char* key : {"ProxyHost", "ProxyPort", "ProxyUser", "ProxyPass", "ProxyAuth"})
    TConfigManager::WriteString(key, key == std::string("ProxyAuth") ? "NTLM" : "x1");
  Open();
  EXPECT_EQ(Child<QComboBox>("cboProxyAuth")->currentText(), "NTLM");
  for (const char* edit : {"txtProxyHost", "txtProxyPort", "txtProxyUsername", "txtProxyPassword"})
    Child<QLineEdit>(edit)->clear();
  // Index 0 is the empty item, which stands for no authentication setting.
  Child<QComboBox>("cboProxyAuth")->setCurrentIndex(0);
  auto seen = AnswerNextModal();
  Click("btnProxyApply");
  ASSERT_TRUE(seen->seen);
  EXPECT_EQ(seen->text, "Proxy settings were saved!");
  EXPECT_EQ(seen->title, "VELM DEBUG MODE");
  EXPECT_EQ(seen->icon, QMessageBox::Information);
  for (const char* key : {"ProxyHost", "ProxyPort", "ProxyUser", "ProxyPass", "ProxyAuth"})
    EXPECT_EQ(TConfigManager::ReadString(key, "<absent>"), "<absent>") << key;
  EXPECT_TRUE(form->isVisible());
  // The port accepts digits only.
  QTest::keyClicks(Child<QLineEdit>("txtProxyPort"), "80a8");
  EXPECT_EQ(Child<QLineEdit>("txtProxyPort")->text(), "808");
}

TEST_F(SettingsTest, TheCaGroupIsDisabledInAReleaseBuildButShowsTheVault) {
  // The branding is shared by the whole process, so a copy is kept to put back.
  const Branding saved = GetBranding();
  Branding release = saved;
  release.ProductName = "Velmora";
  SetBranding(release);
  Open();
  // Restored as soon as the form is built: the checks below look at the state it took on while the
  // release name was set.
  SetBranding(saved);
  EXPECT_FALSE(Child<QGroupBox>("gbCA")->isEnabled());
  EXPECT_EQ(Child<QLineEdit>("txtPFXFilePath")->text().toStdString(), GetVaultFilePath().string());
  EXPECT_EQ(Child<QLineEdit>("txtPFXPassword")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(Child<QGroupBox>("GroupBox2")->isEnabled());
}

TEST_F(SettingsTest, SanEntriesAreCheckedAndSaved) {
  Open();
  // Both a host name and an IPv4 address are accepted as entries.
  Child<QLineEdit>("txtSAN")->setText("printer.lan");
  Click("btnAddSAN");
  Child<QLineEdit>("txtSAN")->setText("192.168.1.20");
  Click("btnAddSAN");
  EXPECT_EQ(test::ReadFileText(GetSANListPath()), "printer.lan\r\n192.168.1.20\r\n");
  for (const char* bad : {"", "bad name!"}) {
    Child<QLineEdit>("txtSAN")->setText(bad);
    auto seen = AnswerNextModal();
    Click("btnAddSAN");
    EXPECT_TRUE(seen->seen) << bad;
  }
  EXPECT_EQ(test::ReadFileText(GetSANListPath()), "printer.lan\r\n192.168.1.20\r\n");
}

TEST_F(SettingsTest, AListThatCannotBeWrittenShowsTheFileErrorAndTheWindowStaysUsable) {
  Open();
  // The list's own name taken by a directory: replacing it fails even for root.
  std::filesystem::remove(AllowListPath());
  // The inner directory keeps the outer one from being empty, so it can neither be replaced by a
  // file nor taken away by a plain remove.
  std::filesystem::create_directories(AllowListPath() / "taken");
  Child<QLineEdit>("txtURL")->setText("https://a.example.com");
  auto seen = AnswerNextModal();
  Click("btnAdd");
  ASSERT_TRUE(seen->seen);
  EXPECT_EQ(seen->icon, QMessageBox::Critical);
  EXPECT_TRUE(seen->text.contains("allow_list")) << seen->text.toStdString();
  // After a failed write the entry is not shown as added and the typed text stays, so the window
  // matches the disk and the user can try again.
  EXPECT_EQ(Child<QListWidget>("allowedLst")->count(), 0);
  EXPECT_EQ(Child<QLineEdit>("txtURL")->text(), "https://a.example.com");
  // With the obstacle gone the same click succeeds without retyping, which shows that the failure
  // left nothing behind in the form.
  std::filesystem::remove_all(AllowListPath());
  Click("btnAdd");
  EXPECT_EQ(test::ReadFileText(AllowListPath()), "a.example.com\r\n");
}

TEST_F(SettingsTest, ApplyingTheWatcherSizeClosesTheWindowAndResetsTheWatcher) {
  QtDesktop desktop;
  int resets = 0;
  // The hooks have to be in place before the menu item is triggered, because the settings window
  // gets its default size of 2 and its reset action through them.
  ShellHooks hooks;
  hooks.resetPrintJobsWatcher = [&] { ++resets; };
  hooks.defaultPrintJobsWatcherThreads = [] { return 2; };
  desktop.Tray().Start(hooks);
  desktop.Tray().Item("sitesMgrMenuItm")->trigger();
  // Stored in the fixture so that Child and Click work on the window the tray opened, not one made
  // by Open.
  form = static_cast<SettingsForm*>(desktop.Tray().SettingsWindow());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(Child<QSpinBox>("sePrintJobsWatcherThreads")->value(), 2);
  // The other Apply buttons keep the window open.
  auto proxy = AnswerNextModal();
  Click("btnProxyApply");
  EXPECT_TRUE(proxy->seen);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(resets, 0);

  Child<QSpinBox>("sePrintJobsWatcherThreads")->setValue(3);
  auto seen = AnswerNextModal();
  Click("btnPrintJobsThreadsApply");
  ASSERT_TRUE(seen->seen);
  EXPECT_EQ(seen->text, "Print Jobs Watcher settings were saved!");
  EXPECT_EQ(TConfigManager::ReadString("PrintJobsWatcherMaxThreads"), "3");
  // The window is deleted through the event loop after the handler has returned. QtWaitFor also
  // delivers deferred deletions, and the QPointer turns null when the form is gone.
  EXPECT_TRUE(QtWaitFor([&] { return form.isNull(); }));
  // Exactly one reset: the proxy's Apply caused none, and closing the window adds no second one.
  EXPECT_EQ(resets, 1);
}

}  // namespace
}  // namespace velm
