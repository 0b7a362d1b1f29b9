// Helpers of the widget tests: waiting with deadlines while Qt runs, answering modal boxes, screenshots.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace velm::test {

// Runs the Qt event loop until predicate holds or timeoutMs passes; returns whether it holds.
bool QtWaitFor(const std::function<bool()>& predicate, int timeoutMs = 10000);

// The first visible top-level widget of type W (and objectName when given), or null.
template <class W>
W* VisibleTopLevel(const char* objectName = nullptr);

// What a modal message box showed and whether one came.
struct ModalSeen {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};
// Arms a timer that answers the next modal message box (pressing button) within 10 s, for a click whose
// handler opens one with exec().
std::shared_ptr<ModalSeen> AnswerNextModal(QMessageBox::StandardButton button = QMessageBox::Ok);

// Saves widget's picture as <VELM_SCREENSHOT_DIR>/<name>.png (nothing when the variable is unset).
void Screenshot(QWidget* widget, const std::string& name);

}  // namespace velm::test

#include <QApplication>

template <class W>
W* velm::test::VisibleTopLevel(const char* objectName) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // dynamic_cast: the shell's widgets have no moc data for qobject_cast.
    auto* typed = dynamic_cast<W*>(w);
    if (typed && typed->isVisible() && (!objectName || typed->objectName() == QLatin1String(objectName)))
      return typed;
  }
  return nullptr;
}
