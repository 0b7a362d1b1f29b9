#include "desktop/QtShell.h"

#include <QApplication>
#include <QIcon>
#include <atomic>

#include "common/HarUtils.h"
#include "desktop/QtDesktop.h"
#include "desktop/TrayWindow.h"

namespace velm {

struct QtShell::Impl {
  Impl(int& argc, char** argv) : app(argc, argv) {}
  QApplication app;
  // set by RequestStop: the loops that start afterwards end at once
  std::atomic<bool> stopRequested{false};
  // Declared after the application: goes first, while Qt still runs.
  std::unique_ptr<QtDesktop> desktop;
};

QtShell::QtShell(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {
  QApplication::setApplicationName(QString::fromStdString(GetBranding().ProductName));
  QApplication::setApplicationVersion(QString::fromStdString(GetVersion()));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  // The agent lives in the tray: closing its last window (an About box, a message) must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->desktop = std::make_unique<QtDesktop>();
}

QtShell::~QtShell() { impl_->desktop.reset(); }

Desktop& QtShell::GetDesktop() { return *impl_->desktop; }

void QtShell::StartTray(ShellHooks hooks) { impl_->desktop->Tray().Start(std::move(hooks)); }

int QtShell::Run() {
  const int code = impl_->stopRequested ? 0 : QApplication::exec();
  impl_->desktop->Close();
  return code;
}

void QtShell::RequestStop() {
  impl_->stopRequested = true;
  // exit() only sets a flag of the loop; posting keeps it on the GUI thread, where Qt expects it.
  QMetaObject::invokeMethod(
      &impl_->app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void QtShell::WaitForMessages() {
  if (!impl_->stopRequested) impl_->desktop->WaitForMessages();
}

}  // namespace velm
