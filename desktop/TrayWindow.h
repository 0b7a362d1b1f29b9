// The tray icon with its menu, the status display, the About box and the menu's actions (settings, logs,
// certificates, Autostart, Quit). Lives on the GUI thread; every method is called there.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "desktop/QtShell.h"
#include "runtime/Desktop.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace velm {

// The main window's only visible form: 500 x 300, white, closed by a click anywhere on it.
class AboutBox final : public QDialog {
 public:
  explicit AboutBox(QWidget* parent = nullptr);
  // Product, version, company and web site, one per line.
  static QString AboutText();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

class TrayWindow {
 public:
  // The pictures of the status codes, in the order of the image list.
  enum Picture { Online = 0, Download = 1, Offline = 2 };

  // Builds the icon (offline, not shown yet) and the menu with its captions.
  TrayWindow();
  ~TrayWindow();

  // Menu initialisation of the running agent: Autostart's check mark from the setting (and the autostart
  // entry made to match), and the icon shown. A missing tray host is logged: the icon appears when one
  // starts later.
  void Start(ShellHooks hooks);
  // The status display for 0, 1, 2: status line, its check mark (running) and the picture.
  void SetStatus(ServerStatus status, const std::string& text);

  QMenu* Menu() const { return menu_.get(); }
  QSystemTrayIcon* Icon() const { return icon_.get(); }
  Picture CurrentPicture() const { return picture_; }
  // The actions by their item names (VersionMenu, srvStatusMenu, About, sitesMgrMenuItm, viewLogsMenu,
  // ReconfigCertsItem, AutoRestartItem, ExitItem); null for an unknown name.
  QAction* Item(const char* name) const;
  // The windows opened from the menu while they are open (tests, and a second click raises them).
  QWidget* AboutWindow() const { return about_; }
  QWidget* SettingsWindow() const { return settings_; }
  QWidget* LogsWindow() const { return logs_; }

  // The menu's actions.
  void ShowAbout();
  void OpenSettings();
  void OpenLogs();
  void ReconfigureCertificates();
  void ToggleAutostart();
  void Quit();

 private:
  QAction* AddItem(const char* name, const QString& caption);
  void ShowWindow(QWidget* window);

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QIcon pictures_[3];
  Picture picture_ = Offline;
  ShellHooks hooks_;
  // The windows of the menu, each open at most once; they delete themselves when closed.
  QPointer<QWidget> about_;
  QPointer<QWidget> settings_;
  QPointer<QWidget> logs_;
};

}  // namespace velm
