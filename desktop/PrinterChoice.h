// The printer selection window of a print job whose target is "the printer the user picks": the printers
// of the agent's own print server (the ones the job can print to), the default one selected, and beside
// them the paper, the tray (paper source) and the two-sided printing of the selected printer, its defaults
// preselected. OK (also a double click or Enter in the list) answers the selected printer with those
// settings; Cancel, Escape and the close box answer none.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Desktop.h"

class QComboBox;
class QListWidget;
class QPushButton;

namespace velm {

class TPrinterSnapshot;

// What the window offers for one printer.
struct PrinterOptions {
  std::string name;
  std::vector<std::string> papers;
  std::string defaultPaper;
  std::vector<std::string> trays;  // empty: the printer names none, it picks the source itself
  std::string defaultTray;
  bool duplex = false;    // the printer prints on both sides
  int defaultDuplex = 1;  // the device's duplex value of the printer's default
};

// The options of every printer of a snapshot taken with TSnapshotDetail::Basic or more, in its order. Asks
// the print server a few round trips per printer on the calling thread (never the GUI thread). A printer
// whose settings cannot be read is offered with its default settings only.
std::vector<PrinterOptions> ReadPrinterOptions(const TPrinterSnapshot& snapshot);

class PrinterChoice final : public QDialog {
 public:
  // printers: the printers to offer, the default first (selected when defaultPrinter names it). answer runs
  // once, on the GUI thread, when the user answers; a window destroyed unanswered never calls it (the
  // caller's guard answers then). The window deletes itself when closed. GUI thread.
  PrinterChoice(const std::string& documentTitle, std::vector<PrinterOptions> printers,
                const std::string& defaultPrinter,
                std::function<void(std::optional<PrinterChoiceAnswer>)> answer);

  void accept() override;
  void reject() override;

 private:
  // Fills the paper, tray and duplex lists from the printer of a list row (-1: none).
  void ShowOptions(int row);
  void Answer(std::optional<PrinterChoiceAnswer> choice);

  std::vector<PrinterOptions> printers_;  // in the list's order
  QListWidget* list_ = nullptr;
  QComboBox* paper_ = nullptr;
  QComboBox* tray_ = nullptr;
  QComboBox* duplex_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::function<void(std::optional<PrinterChoiceAnswer>)> answer_;  // empty once answered
};

}  // namespace velm
