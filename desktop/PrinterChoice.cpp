/*
 * Turns a printer snapshot into plain option records and lets the user pick one printer with its
 * paper, tray and two-sided setting. ReadPrinterOptions does the slow queries beforehand, so the
 * window works from its own copy in printers_ and asks no server. List rows and printers_ share
 * one order, and ShowOptions uses the row number as the index when it refills the three combo
 * boxes. Both accept and reject go through Answer, which lets only the first answer out.
 */
#include "desktop/PrinterChoice.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/HarUtils.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"

namespace velm {

namespace {

// Keeps the order of list. The names serve both as the text shown and as the value answered.
std::vector<std::string> Names(const std::vector<TNamedId>& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const TNamedId& item : list) names.push_back(item.Name);
  return names;
}

// A missing capability list, or an item without a value, counts as no two-sided printing.
bool PrintsBothSides(const TExtendedInfoPrinter& record) {
  if (!record.CapabilityDescriptions.HasValue()) return false;
  for (const auto& item : record.CapabilityDescriptions.Items())
    if (item.HasValue() && item.Value() == "Duplex") return true;
  return false;
}

// Selects the entry whose data is value, else the first.
void SelectData(QComboBox* box, const QVariant& value) {
  // findData gives -1 when no entry carries the value: with "Letter" and "Legal" listed and "A4"
  // as the default, entry 0 is selected.
  const int index = box->findData(value);
  box->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace

std::vector<PrinterOptions> ReadPrinterOptions(const TPrinterSnapshot& snapshot) {
  std::vector<PrinterOptions> all;
  // A device of the snapshot selects its printers without asking the server again.
  const std::unique_ptr<TPrinter> device = snapshot.NewDevice();
  for (const TExtendedInfoPrinter& record : snapshot.Records()) {
    // The name is what selects the printer on the device and what the window answers, so a record
    // without one is skipped and the result can be shorter than the snapshot.
    if (!record.Name.HasValue()) continue;
    PrinterOptions options;
    options.name = record.Name.Value();
    options.duplex = PrintsBothSides(record);
    try {
      // One device serves all records, so it must be switched to this printer before the queries
      // below.
      device->SelectPrinter(options.name);
      options.papers = Names(device->PaperSize().PaperNames());
      options.defaultPaper = device->PaperSize().DefaultPaperName();
      options.trays = Names(device->Bins());
      options.defaultTray = device->DefaultBinName();
      options.defaultDuplex = static_cast<int>(device->DefaultDuplex());
    } catch (const EPrinter&) {
      // Gone or unreadable since the snapshot: offered with the printer's own defaults.
      options.papers.clear();
      // The exception may come after the papers were read, so both lists are emptied. A default
      // name left over matches no entry, and SelectData then takes the placeholder. The duplex
      // flag stays, as it came from the record.
      options.trays.clear();
    }
    all.push_back(std::move(options));
  }
  return all;
}

// The window has no parent and takes over both printers and answer. The body must use the members,
// since the parameters have been moved from.
PrinterChoice::PrinterChoice(const std::string& documentTitle, std::vector<PrinterOptions> printers,
                             const std::string& defaultPrinter,
                             std::function<void(std::optional<PrinterChoiceAnswer>)> answer)
    : printers_(std::move(printers)), answer_(std::move(answer)) {
  setObjectName(QStringLiteral("PrinterChoice"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Print"));
  setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  // A page is waiting for this answer: keep the window above others so that it is seen.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  resize(620, 320);

  // The document's name comes from the page: plain text only.
  auto* intro = new QLabel(this);
  intro->setObjectName(QStringLiteral("lblDocument"));
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  intro->setText(
      documentTitle.empty()
          ? QStringLiteral("Choose the printer for this document:")
          : QStringLiteral("Choose the printer for \"%1\":").arg(QString::fromStdString(documentTitle)));

  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("lstPrinters"));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  paper_ = new QComboBox(this);
  paper_->setObjectName(QStringLiteral("cmbPaper"));
  tray_ = new QComboBox(this);
  tray_->setObjectName(QStringLiteral("cmbTray"));
  duplex_ = new QComboBox(this);
  duplex_->setObjectName(QStringLiteral("cmbDuplex"));
  // Each printer selected shows its own settings (the lists must exist before the first selection).
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { ShowOptions(row); });
  for (const PrinterOptions& printer : printers_) {
    auto* item = new QListWidgetItem(QString::fromStdString(printer.name), list_);
    // The bare name is kept as data because the text may gain " (default)" below; accept reads the
    // data.
    item->setData(Qt::UserRole, QString::fromStdString(printer.name));
    if (printer.name == defaultPrinter) item->setText(item->text() + QStringLiteral(" (default)"));
  }
  const auto isDefault = [&](const PrinterOptions& p) { return p.name == defaultPrinter; };
  const auto found = std::find_if(printers_.begin(), printers_.end(), isDefault);
  // If the third printer is the default, row 2 is selected; if the default is not in the list, row
  // 0 is. An empty list stays at row -1.
  if (list_->count() > 0) list_->setCurrentRow(found == printers_.end() ? 0 : int(found - printers_.begin()));
  // Without printers no row change is signalled, so this call puts the placeholder entries into
  // the boxes.
  ShowOptions(list_->currentRow());

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  ok_->setObjectName(QStringLiteral("btnOk"));
  ok_->setText(QStringLiteral("Print"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
  // The first selection happened before the connect below, so the button's initial state is set by
  // hand.
  ok_->setEnabled(list_->currentItem() != nullptr);
  connect(buttons, &QDialogButtonBox::accepted, this, &PrinterChoice::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &PrinterChoice::reject);
  connect(list_, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* current) { ok_->setEnabled(current != nullptr); });
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem*) { accept(); });

  auto* settings = new QFormLayout;
  // The & makes the next letter a shortcut, and the form layout ties the label to its field: Alt+P
  // goes to the paper box.
  settings->addRow(QStringLiteral("&Paper:"), paper_);
  settings->addRow(QStringLiteral("&Source:"), tray_);
  settings->addRow(QStringLiteral("&Two-sided:"), duplex_);
  auto* middle = new QHBoxLayout;
  middle->addWidget(list_, 1);
  middle->addLayout(settings, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(middle, 1);
  layout->addWidget(buttons);
  list_->setFocus();
}

// Takes the data of the selected entries, not their text, so "Printer default" and "Automatic" are
// answered as empty strings. The answer goes out before the dialog closes.
void PrinterChoice::accept() {
  QListWidgetItem* current = list_->currentItem();
  if (!current) return;  // nothing to print to: only Cancel answers
  PrinterChoiceAnswer choice;
  choice.printer = current->data(Qt::UserRole).toString().toStdString();
  choice.paper = paper_->currentData().toString().toStdString();
  choice.tray = tray_->currentData().toString().toStdString();
  // ShowOptions leaves at least one entry in each box, so there is a value to read even for a
  // printer without two-sided printing.
  choice.duplex = duplex_->currentData().toInt();
  Answer(std::move(choice));
  QDialog::accept();
}

// Cancel, Escape and the close box (QDialog turns it into reject).
void PrinterChoice::reject() {
  // No value means that no printer was chosen; after an earlier answer this call does nothing.
  Answer(std::nullopt);
  QDialog::reject();
}

// Rebuilds the boxes from the printer's defaults, so settings picked for one printer are lost when
// the user moves to another row.
void PrinterChoice::ShowOptions(int row) {
  paper_->clear();
  tray_->clear();
  duplex_->clear();
  const bool known = row >= 0 && static_cast<std::size_t>(row) < printers_.size();
  // An empty entry answers "the printer's default": the only one where the printer lists nothing.
  const PrinterOptions none;
  // For row -1 the empty record is used, which gives the placeholders and "Off".
  const PrinterOptions& printer = known ? printers_[row] : none;
  for (const std::string& paper : printer.papers)
    paper_->addItem(QString::fromStdString(paper), QString::fromStdString(paper));
  if (printer.papers.empty()) paper_->addItem(QStringLiteral("Printer default"), QString());
  SelectData(paper_, QString::fromStdString(printer.defaultPaper));
  for (const std::string& tray : printer.trays)
    tray_->addItem(QString::fromStdString(tray), QString::fromStdString(tray));
  if (printer.trays.empty()) tray_->addItem(QStringLiteral("Automatic"), QString());
  SelectData(tray_, QString::fromStdString(printer.defaultTray));
  // The entries carry TDuplexOption values as integers so that they can be compared with
  // defaultDuplex; a default that is none of the three selects "Off".
  if (printer.duplex) {
    duplex_->addItem(QStringLiteral("Off"), static_cast<int>(TDuplexOption::doSimplex));
    duplex_->addItem(QStringLiteral("Long edge"), static_cast<int>(TDuplexOption::doDuplexLongEdge));
    duplex_->addItem(QStringLiteral("Short edge"), static_cast<int>(TDuplexOption::doDuplexShortEdge));
    SelectData(duplex_, printer.defaultDuplex);
  } else {
    duplex_->addItem(QStringLiteral("Off"), static_cast<int>(TDuplexOption::doSimplex));
  }
  // A box with a single entry offers no choice and is greyed out, but accept still reads that
  // entry.
  paper_->setEnabled(paper_->count() > 1);
  tray_->setEnabled(tray_->count() > 1);
  duplex_->setEnabled(duplex_->count() > 1);
}

void PrinterChoice::Answer(std::optional<PrinterChoiceAnswer> choice) {
  if (!answer_) return;
  auto done = std::move(answer_);
  // A moved-from std::function is in an unspecified state, so only this assignment makes the test
  // at the top reliable. It comes before the call so that a callback leading back here finds
  // nothing to run.
  answer_ = nullptr;
  done(std::move(choice));
}

}  // namespace velm
