// The log viewer: the agent's own event log entries, newest first, read once when the window opens.
#pragma once

#include <QDialog>

namespace velm {

class LogViewer final : public QDialog {
 public:
  // Reads the entries (blocking the GUI thread while it reads, as the log is local and bounded by the
  // journal's or the file's size). Deletes itself when closed. GUI thread.
  explicit LogViewer(QWidget* parent = nullptr);
};

}  // namespace velm
