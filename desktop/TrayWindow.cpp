/*
 * Puts the agent's icon in the system tray and runs its menu. The constructor builds the menu
 * without showing the icon; Start takes the hooks, syncs the autostart entry and shows it. Menu
 * actions carry object names, by which later code finds them again. SetStatus keeps the current
 * picture in picture_, which other methods use to redraw the icon. The about, settings and log
 * windows are created on demand, one of each at a time, and Quit ends the event loop with code
 * 200.
 */
#include "desktop/TrayWindow.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSystemTrayIcon>
#include <exception>

#include "certs/TrustStores.h"
#include "common/HarUtils.h"
#include "desktop/Autostart.h"
#include "desktop/LogViewer.h"
#include "desktop/SettingsForm.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The menu handlers end their exceptions here, since one must not travel out of a slot into Qt's
// event loop.
void ShowFailure(QWidget* parent, const std::exception& e) {
  QMessageBox::critical(parent, Q(GetBranding().ProductName), Q(e.what()));
}

}  // namespace

// Uses fixed positions instead of a layout, so the window, the picture and the text rectangle have
// to be changed together.
AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Q(GetBranding().ProductName));
  setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFixedSize(500, 300);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);

  // Created before the text label: later siblings are drawn on top, so the other order would hide
  // the text behind the picture.
  auto* background = new QLabel(this);
  background->setObjectName(QStringLiteral("Image1"));
  background->setGeometry(0, 0, 500, 300);
  background->setPixmap(QIcon(QStringLiteral(":/velm/about.svg")).pixmap(QSize(500, 300)));

  auto* text = new QLabel(AboutText(), this);
  text->setObjectName(QStringLiteral("lblAbout"));
  text->setGeometry(255, 88, 233, 104);
  text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  text->setWordWrap(true);
  // Keeps the line breaks of AboutText and shows any markup characters literally.
  text->setTextFormat(Qt::PlainText);
  QPalette textPalette = text->palette();
  textPalette.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
  text->setPalette(textPalette);
  QFont font = text->font();
  font.setPixelSize(13);
  text->setFont(font);
  // Clicks on the labels reach the box, which closes on any click.
  background->setAttribute(Qt::WA_TransparentForMouseEvents);
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Gives five lines: product, version, a blank one, company and web site. The text rectangle in the
// constructor has to hold them all.
QString AboutBox::AboutText() {
  const Branding& brand = GetBranding();
  return Q(brand.ProductName + "\nVersion " + GetVersion() + "\n\n" + brand.CompanyName + "\n" +
           brand.Website);
}

// Reacts to any mouse button, anywhere in the box.
void AboutBox::mousePressEvent(QMouseEvent* event) {
  event->accept();
  done(QDialog::Rejected);
  close();
}

// The menu serves as context object for the connections, so they end when it is destroyed and no
// handler runs on a tray that is gone.
TrayWindow::TrayWindow() : menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  const Branding& brand = GetBranding();
  // Indexed by the same constants that SetStatus stores in picture_.
  pictures_[Online] = QIcon(QStringLiteral(":/velm/online.svg"));
  pictures_[Download] = QIcon(QStringLiteral(":/velm/download.svg"));
  pictures_[Offline] = QIcon(QStringLiteral(":/velm/offline.svg"));

  AddItem("VersionMenu", QStringLiteral("Version: ") + Q(GetVersion()))->setEnabled(false);
  QAction* status = AddItem("srvStatusMenu", QStringLiteral("Waiting port to be ready..."));
  // Disabled but checkable: the user cannot click it, while SetStatus can still tick it from code.
  status->setEnabled(false);
  status->setCheckable(true);
  menu_->addSeparator();
  QObject::connect(AddItem("About", Q("About " + brand.ProductName)), &QAction::triggered, menu_.get(),
                   [this] { ShowAbout(); });
  QObject::connect(AddItem("sitesMgrMenuItm", QStringLiteral("Settings...")), &QAction::triggered,
                   menu_.get(), [this] { OpenSettings(); });
  QObject::connect(AddItem("viewLogsMenu", QStringLiteral("Logs...")), &QAction::triggered, menu_.get(),
                   [this] { OpenLogs(); });
  QAction* certs = AddItem("ReconfigCertsItem", QStringLiteral("Reconfigure SSL Certificates..."));
  certs->setVisible(false);
  QObject::connect(certs, &QAction::triggered, menu_.get(), [this] { ReconfigureCertificates(); });
  menu_->addSeparator();
  QAction* autostart = AddItem("AutoRestartItem", QStringLiteral("Autostart"));
  autostart->setCheckable(true);
  QObject::connect(autostart, &QAction::triggered, menu_.get(), [this] { ToggleAutostart(); });
  QObject::connect(AddItem("ExitItem", QStringLiteral("Quit")), &QAction::triggered, menu_.get(),
                   [this] { Quit(); });

  icon_->setIcon(pictures_[Offline]);
  icon_->setToolTip(Q(brand.ProductName + " " + GetShortVersion()));
  // The icon does not take ownership of the menu; menu_ has to keep it alive.
  icon_->setContextMenu(menu_.get());
}

TrayWindow::~TrayWindow() {
  // The windows of the menu are top-level widgets: they go with the tray, not with the application.
  delete about_.data();
  // Null when the window was never opened, and deleting null does nothing.
  delete settings_.data();
  delete logs_.data();
}

// The name is the key for Item, so it must be unique within the menu.
QAction* TrayWindow::AddItem(const char* name, const QString& caption) {
  QAction* action = menu_->addAction(caption);
  action->setObjectName(QString::fromLatin1(name));
  return action;
}

// Gives null for a name that AddItem never set, and the callers use the result unchecked, so a
// renamed item must be changed at each lookup as well.
QAction* TrayWindow::Item(const char* name) const {
  return menu_->findChild<QAction*>(QString::fromLatin1(name));
}

// Stores the hooks before the icon appears, so that the settings window finds them. A failure to
// sync the autostart entry is only logged and does not keep the tray from starting.
void TrayWindow::Start(ShellHooks hooks) {
  hooks_ = std::move(hooks);
  QAction* autostart = Item("AutoRestartItem");
  autostart->setChecked(ReadAutoRestart());
  try {
    SyncAutostartEntry();
  } catch (const std::exception& e) {
    logger().Warning(e.what());
  }
  Item("viewLogsMenu")->setVisible(true);
  Item("ReconfigCertsItem")->setVisible(false);
  // Uses picture_ and not a fixed picture, so a status set before Start is kept.
  icon_->setIcon(pictures_[picture_]);
  icon_->show();
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    logger().Warning("The desktop shows no tray icons: the " + GetBranding().ProductName +
                     " icon appears once a tray is available.");
}

// Maps the status to a picture and shows text unchanged. Only Running ticks the line: while
// Receiving, the icon shows the download picture and the tick is off.
void TrayWindow::SetStatus(ServerStatus status, const std::string& text) {
  QAction* line = Item("srvStatusMenu");
  switch (status) {
    case ServerStatus::Waiting:
      picture_ = Offline;
      break;
    case ServerStatus::Running:
      picture_ = Online;
      break;
    case ServerStatus::Receiving:
      picture_ = Download;
      break;
  }
  line->setText(Q(text));
  line->setChecked(status == ServerStatus::Running);
  icon_->setIcon(pictures_[picture_]);
}

// show alone does nothing for a window that is already open; raise and activateWindow bring it to
// the front.
void TrayWindow::ShowWindow(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

void TrayWindow::ShowAbout() {
  if (!about_) about_ = new AboutBox;
  ShowWindow(about_);
}

// An open settings window is reused with whatever was typed in it. A new one gets the hook that
// supplies the default thread count.
void TrayWindow::OpenSettings() {
  if (!settings_) {
    auto* form = new SettingsForm(hooks_.defaultPrintJobsWatcherThreads);
    // Connected once for each new form. The form still exists while finished is delivered, since
    // deletion on close is deferred, so its flag can be read here.
    QObject::connect(form, &QDialog::finished, menu_.get(), [this, form] {
      // Restarts the watcher only if its size was applied in this window, and only if the
      // application supplied a hook.
      if (form->ResetPrintJobsWatcher() && hooks_.resetPrintJobsWatcher) {
        try {
          hooks_.resetPrintJobsWatcher();
        } catch (const std::exception& e) {
          ShowFailure(nullptr, e);
        }
      }
    });
    settings_ = form;
  }
  ShowWindow(settings_);
}

void TrayWindow::OpenLogs() {
  if (!logs_) logs_ = new LogViewer;
  ShowWindow(logs_);
}

// Returns after a failure, so the success text appears only when the certificates were installed.
void TrayWindow::ReconfigureCertificates() {
  try {
    InstallCertificates();
  } catch (const std::exception& e) {
    ShowFailure(nullptr, e);
    return;
  }
  const std::string product = GetBranding().ProductName;
  QMessageBox::information(
      nullptr, Q(product),
      Q("The " + product +
        " certificates have been installed. Please restart any open browser window to apply "
        "the changes."));
}

void TrayWindow::ToggleAutostart() {
  // Taken from the stored setting, not from the mark: Qt has already flipped the mark of a
  // checkable action when triggered arrives.
  const bool on = !ReadAutoRestart();
  QAction* item = Item("AutoRestartItem");
  try {
    SetAutoRestart(on);
  } catch (const std::exception& e) {
    ShowFailure(nullptr, e);
  }
  // The mark follows the stored setting, also when only the entry failed.
  item->setChecked(ReadAutoRestart());
  icon_->setIcon(pictures_[picture_]);
}

void TrayWindow::Quit() {
  QAction* exit = Item("ExitItem");
  // Prevents a second click, and the new caption shows that shutting down has begun.
  exit->setEnabled(false);
  exit->setText(QStringLiteral("Closing active connections..."));
  // The caller of the event loop stops the listener and ends the process with this code.
  QCoreApplication::exit(200);
}

}  // namespace velm
