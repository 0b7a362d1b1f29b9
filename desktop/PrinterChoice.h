// The printer selection window of a print job whose target is "the printer the user picks": the printers
// of the agent's own print server (the ones the job can print to), the default one selected. OK (also a
// double click or Enter) answers the selected printer; Cancel, Escape and the close box answer none.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;

namespace velm {

class PrinterChoice final : public QDialog {
 public:
  // printers: the names to offer, the default first (selected when defaultPrinter names it). answer runs
  // once, on the GUI thread, when the user answers; a window destroyed unanswered never calls it (the
  // caller's guard answers then). The window deletes itself when closed. GUI thread.
  PrinterChoice(const std::string& documentTitle, const std::vector<std::string>& printers,
                const std::string& defaultPrinter, std::function<void(std::optional<std::string>)> answer);

  void accept() override;
  void reject() override;

 private:
  void Answer(std::optional<std::string> printer);

  QListWidget* list_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::function<void(std::optional<std::string>)> answer_;  // empty once answered
};

}  // namespace velm
