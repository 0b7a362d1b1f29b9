// The tray: the menu's items, the status display from other threads, Autostart with its XDG entry, Quit's
// exit code, the About box and the log viewer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <thread>

#include "DesktopTestSupport.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "desktop/Autostart.h"
#include "desktop/LogViewer.h"
#include "desktop/QtDesktop.h"
#include "desktop/TrayWindow.h"
#include "runtime/EventLog.h"
#include "server/ServerThread.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::QtWaitFor;

// The fixture only constructs the desktop. Tests call Start themselves because it has effects of
// its own: the Autostart test must delete the old entry first, and the log viewer test triggers
// its menu item without Start.
class TrayTest : public ::testing::Test {
 protected:
  TrayWindow& Tray() { return desktop.Tray(); }
  // Declared before desktop so that it is constructed first and destroyed last: the data directory
  // exists for the whole life of the QtDesktop.
  test::ScopedDataDir data;
  QtDesktop desktop;
};

TEST_F(TrayTest, TheMenuListsItsItemsInOrderWithTheirCaptionsAndStates) {
  Tray().Start({});
  QStringList shown;
  // Hidden actions are left out and separators become "-", so one comparison covers captions,
  // order and grouping. ReconfigCertsItem is hidden, so it is looked up by name below.
  for (QAction* a : Tray().Menu()->actions())
    if (a->isVisible()) shown << (a->isSeparator() ? QStringLiteral("-") : a->text());
  // The second line is the caption before any status report; a reported Waiting reads differently
  // and names the port.
  EXPECT_EQ(shown,
            (QStringList{"Version: 1.0.0.1", "Waiting port to be ready...", "-", "About VELM DEBUG MODE",
                         "Settings...", "Logs...", "-", "Autostart", "Quit"}));
  EXPECT_FALSE(Tray().Item("VersionMenu")->isEnabled());
  EXPECT_FALSE(Tray().Item("srvStatusMenu")->isEnabled());
  EXPECT_FALSE(Tray().Item("ReconfigCertsItem")->isVisible());
  EXPECT_EQ(Tray().Icon()->toolTip(), "VELM DEBUG MODE 1.0");
  EXPECT_TRUE(Tray().Icon()->isVisible());
}

TEST_F(TrayTest, TheStatusLineAndPictureFollowTheLastReportFromAnyThread) {
  Tray().Start({});
  const std::string host = GetHostName();
  // One report and what the tray must show after it. Each line differs from the one shown before
  // it, so the wait below cannot succeed on a stale text; keep that so when adding steps.
  struct Step {
    ServerStatus status;
    std::string line;
    bool checked;
    TrayWindow::Picture picture;
  };
  // A large upload switches to download and back to online when the message is complete.
  const std::vector<Step> steps = {
      {ServerStatus::Waiting, "Waiting for port 25443 to be ready...", false, TrayWindow::Offline},
      {ServerStatus::Running, "WebSocket server running on 25443 (" + host + ")", true, TrayWindow::Online},
      {ServerStatus::Receiving, "Downloading data...", false, TrayWindow::Download},
      {ServerStatus::Running, "WebSocket server running on 25443 (" + host + ")", true, TrayWindow::Online},
  };
  for (const Step& step : steps) {
    // Joined at once, so the references captured by the lambda stay valid and the reports are made
    // in the order of the table. The menu may still lag behind the call, hence the wait.
    std::thread([&] {
      desktop.SetServerStatus(step.status,
                              THTTPSServerListeningThread::StatusText(step.status, 25443, 25443));
    }).join();
    QAction* line = Tray().Item("srvStatusMenu");
    ASSERT_TRUE(QtWaitFor([&] { return line->text().toStdString() == step.line; })) << step.line;
    // The check mark and the picture are read without a wait of their own: they must already be in
    // place when the new text is seen.
    EXPECT_EQ(line->isChecked(), step.checked) << step.line;
    EXPECT_EQ(Tray().CurrentPicture(), step.picture) << step.line;
  }
  // popup returns at once, whereas exec would hold the test until the menu closed.
  Tray().Menu()->popup(QPoint(20, 20));
  ASSERT_TRUE(QtWaitFor([&] { return Tray().Menu()->isVisible(); }));
  test::Screenshot(Tray().Menu(), "tray-menu");
  Tray().Menu()->hide();
}

TEST_F(TrayTest, AutostartTogglesTheSettingAndTheAutostartEntry) {
  const std::filesystem::path entry = AutostartEntryPath();
  // An ASSERT, so that the test stops before the removal below if the path is not the expected one
  // under HOME.
  ASSERT_EQ(entry, std::filesystem::path(std::getenv("HOME")) / ".config/autostart/velmdebug.desktop");
  // An entry left by an earlier run would satisfy the exists check even if Start wrote nothing.
  std::filesystem::remove(entry);
  // No AutoRestart stored: the item is checked and the entry is made to match.
  Tray().Start({});
  QAction* item = Tray().Item("AutoRestartItem");
  EXPECT_TRUE(item->isChecked());
  ASSERT_TRUE(std::filesystem::exists(entry));
  const std::string text = test::ReadFileText(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=VELM DEBUG MODE\n"), std::string::npos)
      << text;
  // Expects the bare path, which holds as long as the test program's own path has no character
  // that needs quoting or doubling.
  EXPECT_NE(text.find("Exec=" + GetExecutablePath().string() + "\n"), std::string::npos) << text;

  item->trigger();
  EXPECT_FALSE(item->isChecked());
  // The fallback "<absent>" tells a setting that was never stored from one stored as "False".
  EXPECT_EQ(TConfigManager::ReadString("AutoRestart", "<absent>"), "False");
  EXPECT_FALSE(ReadAutoRestart());
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The second toggle has to write the entry anew, since the first one deleted it.
  item->trigger();
  EXPECT_TRUE(item->isChecked());
  EXPECT_TRUE(ReadAutoRestart());
  EXPECT_TRUE(std::filesystem::exists(entry));
}

TEST(AutostartEntry, ExecQuotesPathsAsTheDesktopEntryRulesSay) {
  // The space calls for quotes around the path, and % is doubled because a single % starts a field
  // code in an Exec line.
  const std::string text = AutostartEntryText("/opt/My Apps/100%/velm");
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/100%%/velm\"\n"), std::string::npos) << text;
  // Two levels of escaping: inside quotes $ becomes \$, and the backslash is then doubled as in
  // any desktop entry string. The file therefore holds a\\$b, which the C++ literal writes with
  // four backslashes.
  EXPECT_NE(AutostartEntryText("/opt/a$b/velm").find("Exec=\"/opt/a\\\\$b/velm\"\n"), std::string::npos);
}

TEST_F(TrayTest, QuitEndsTheEventLoopWithExitCode200) {
  Tray().Start({});
  // Queued so that it fires from inside exec: Qt ignores an exit requested before its loop runs,
  // and exec would then keep waiting.
  QTimer::singleShot(0, [&] { Tray().Item("ExitItem")->trigger(); });
  EXPECT_EQ(QApplication::exec(), 200);
  EXPECT_FALSE(Tray().Item("ExitItem")->isEnabled());
  EXPECT_EQ(Tray().Item("ExitItem")->text(), "Closing active connections...");
}

TEST_F(TrayTest, TheAboutBoxShowsTheAboutTextAndClosesOnAClick) {
  Tray().Start({});
  Tray().Item("About")->trigger();
  // Read straight after trigger, so the box must open without blocking the caller.
  QWidget* about = Tray().AboutWindow();
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
  EXPECT_EQ(about->size(), QSize(500, 300));
  // findChild matches the Qt object name, so the label must keep the name lblAbout; with another
  // name the result is null.
  auto* label = about->findChild<QLabel*>("lblAbout");
  EXPECT_EQ(label->geometry(), QRect(255, 88, 233, 104));
  EXPECT_TRUE(label->text().startsWith("VELM DEBUG MODE\nVersion 1.0.0.1"));
  test::Screenshot(about, "about");
  // The click goes to the label, not to the window around it, so the box must also close when its
  // text is clicked. The wait allows the window to go away after the click has been handled.
  QTest::mouseClick(label, Qt::LeftButton);
  EXPECT_TRUE(QtWaitFor([&] { return Tray().AboutWindow() == nullptr; }));
}

TEST_F(TrayTest, TheLogViewerShowsTheAgentsEntriesAndNotAnotherProgramsOnes) {
  const std::filesystem::path file = data.Base() / "events.log";
  // Redirected before anything is logged, so that the agent's entry and the foreign one end up in
  // the same file.
  logger().UseFile(file);
  {
    // An entry of another program in the same file.
    std::ofstream other(file, std::ios::app);
    // The adjacent literals join into a single line of JSON. The enclosing block closes the
    // stream, which puts the entry on disk before the viewer reads the file.
    other << R"({"number":1,"time":1700000000,"id":1003,"category":3,"source":"otherprogram","user":"u",)"
          << R"("computer":"h","message":"not ours"})"
          << "\n";
  }
  logger().Error(FormatJobError("5", "Serial Port required parameters were not specified or are invalid"));
  // Both entries are written by now. The text is read below without a wait, so the viewer must
  // have loaded it when trigger returns.
  Tray().Item("viewLogsMenu")->trigger();
  QWidget* logs = Tray().LogsWindow();
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->windowTitle(), "VELM DEBUG MODE - Logs");
  const QString text = logs->findChild<QPlainTextEdit*>("Memo1")->toPlainText();
  EXPECT_TRUE(text.contains("Type: Error")) << text.toStdString();
  EXPECT_TRUE(
      text.contains("Data: Job ID 5\nAdditional info: Serial Port required parameters were not specified or "
                    "are invalid;"))
      << text.toStdString();
  EXPECT_FALSE(text.contains("not ours")) << text.toStdString();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(logs));
  test::Screenshot(logs, "log-viewer");
  logs->close();
}

// Needs a tray host (run-with-tray-host); skipped on the offscreen platform, which has no tray.
TEST(TrayHost, TheIconAppearsInTheTrayWithThePictureOfTheStatus) {
  if (!std::getenv("VELM_TRAY_HOST")) GTEST_SKIP() << "no tray host: run through run-with-tray-host";
  test::ScopedDataDir data;
  QtDesktop desktop;
  // The tray host may still be starting: Qt notices when it takes the tray selection.
  ASSERT_TRUE(QtWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));
  desktop.Tray().Start({});
  QSystemTrayIcon* icon = desktop.Tray().Icon();
  // The icon has no area until the host has placed it, so a non-empty geometry shows that it is
  // embedded.
  ASSERT_TRUE(QtWaitFor([&] { return !icon->geometry().isEmpty(); }, 20000));
  desktop.SetServerStatus(ServerStatus::Running,
                          THTTPSServerListeningThread::StatusText(ServerStatus::Running, 25443, 25443));
  ASSERT_TRUE(QtWaitFor([&] { return desktop.Tray().CurrentPicture() == TrayWindow::Online; }));
  // CurrentPicture tells only what this program has set. Nothing here reports when the host has
  // drawn it, hence a fixed pause.
  QTest::qWait(200);  // the host repaints the embedded icon
  const QRect where = icon->geometry();
  QScreen* screen = QGuiApplication::primaryScreen();
  // Window 0 is the whole screen. The strip starts 90 pixels left of the icon and ends 10 right of
  // it: an icon at x 500, 22 wide, gives 410 to 532.
  const QPixmap tray = screen->grabWindow(0, where.x() - 90, 0, where.width() + 100, where.bottom() + 4);
  if (const char* dir = std::getenv("VELM_SCREENSHOT_DIR"))
    tray.save(QString::fromLocal8Bit(dir) + "/tray-icon.png");
  // The online picture is green: the icon's area holds green pixels.
  const QImage image = screen->grabWindow(0, where.x(), where.y(), where.width(), where.height()).toImage();
  int green = 0;
  // Bounded by the image's own size, which can differ from the geometry on a scaled screen.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Red and blue are capped as well, so white or light grey does not count: (40, 180, 60) is
      // green, (255, 255, 255) is not.
      if (c.green() > 120 && c.red() < 100 && c.blue() < 120) ++green;
    }
  EXPECT_GT(green, 10) << "geometry " << where.x() << "," << where.y() << " " << where.width() << "x"
                       << where.height();
}

}  // namespace
}  // namespace velm
