// The desktop tests' main: one QApplication for all tests, on the main thread, with a private HOME so that
// the autostart entry and anything else under it never reaches the user's own, and the machine's setting
// file and trust stores moved into it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdlib>

#include "DesktopTestSupport.h"
#include "common/HarUtils.h"
#include "support/TestSupport.h"

namespace velm::test {

bool QtWaitFor(const std::function<bool()>& predicate, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!predicate()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

std::shared_ptr<ModalSeen> AnswerNextModal(QMessageBox::StandardButton button) {
  auto seen = std::make_shared<ModalSeen>();
  auto* timer = new QTimer;
  auto* clock = new QElapsedTimer;
  clock->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, clock, seen, button] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box && box->isVisible()) {
      seen->seen = true;
      seen->title = box->windowTitle();
      seen->text = box->text();
      seen->icon = box->icon();
      if (QAbstractButton* b = box->button(button))
        b->click();
      else
        box->buttons().first()->click();
    }
    if (seen->seen || clock->elapsed() > 10000) {
      timer->stop();
      timer->deleteLater();
      delete clock;
    }
  });
  timer->start();
  return seen;
}

void Screenshot(QWidget* widget, const std::string& name) {
  const char* dir = std::getenv("VELM_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  widget->grab().save(QString::fromLocal8Bit(dir) + "/" + QString::fromStdString(name) + ".png");
}

}  // namespace velm::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velm::test::TempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  // Nothing of the machine is read or changed: its setting file, trust stores and elevation stay out.
  const std::string root = home.Path().string();
  setenv("VELM_MACHINE_CONFIG", (root + "/machine.config").c_str(), 1);
  setenv("VELM_SYSTEM_TRUST_ROOT", (root + "/system-trust").c_str(), 1);
  setenv("VELM_FIREFOX_POLICY_FILE", (root + "/firefox/policies.json").c_str(), 1);
  setenv("VELM_ELEVATE_COMMAND", "/bin/false", 1);
  velm::ResolveBranding();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
