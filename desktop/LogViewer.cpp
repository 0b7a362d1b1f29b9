/*
 * Fills one read-only text box from the application's event log in the constructor; nothing
 * refreshes it later, so newer entries show only in a newly opened window.
 */
#include "desktop/LogViewer.h"

#include <QIcon>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "common/HarUtils.h"
#include "runtime/EventLog.h"

namespace velm {

LogViewer::LogViewer(QWidget* parent) : QDialog(parent) {
  // Closing deletes the object, so create it with new and keep no plain pointer to it past the
  // close.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(GetBranding().ProductName + " - Logs"));
  setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
  resize(721, 457);

  auto* memo = new QPlainTextEdit(this);
  memo->setObjectName(QStringLiteral("Memo1"));
  memo->setReadOnly(true);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 9, 8, 8);
  layout->addWidget(memo);

  // Each entry ends with a line break and the text box adds one between entries: a blank line separates
  // them.
  QStringList lines;
  for (const std::string& entry : ReadLogEntries("Application", TEventLog::SourceName())) {
    QString line = QString::fromStdString(entry);
    // Turns "a\r\n" and "b\r\n" into "a\n" and "b\n", which the join below makes "a\n\nb\n", with
    // one blank line in between.
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines << line;
  }
  memo->setPlainText(lines.join(QLatin1Char('\n')));
}

}  // namespace velm
