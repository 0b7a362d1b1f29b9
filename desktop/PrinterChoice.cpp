#include "desktop/PrinterChoice.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/HarUtils.h"

namespace velm {

PrinterChoice::PrinterChoice(const std::string& documentTitle, const std::vector<std::string>& printers,
                             const std::string& defaultPrinter,
                             std::function<void(std::optional<std::string>)> answer)
    : answer_(std::move(answer)) {
  setObjectName(QStringLiteral("PrinterChoice"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Print"));
  setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  // A page is waiting for this answer: keep the window above others so that it is seen.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  resize(420, 320);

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
  for (const std::string& name : printers) {
    auto* item = new QListWidgetItem(QString::fromStdString(name), list_);
    if (name == defaultPrinter) {
      item->setText(item->text() + QStringLiteral(" (default)"));
      list_->setCurrentItem(item);
    }
    item->setData(Qt::UserRole, QString::fromStdString(name));
  }
  if (!list_->currentItem() && list_->count() > 0) list_->setCurrentRow(0);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  ok_->setObjectName(QStringLiteral("btnOk"));
  ok_->setText(QStringLiteral("Print"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
  ok_->setEnabled(list_->currentItem() != nullptr);
  connect(buttons, &QDialogButtonBox::accepted, this, &PrinterChoice::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &PrinterChoice::reject);
  connect(list_, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* current) { ok_->setEnabled(current != nullptr); });
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem*) { accept(); });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(list_, 1);
  layout->addWidget(buttons);
  list_->setFocus();
}

void PrinterChoice::accept() {
  QListWidgetItem* current = list_->currentItem();
  if (!current) return;  // nothing to print to: only Cancel answers
  Answer(current->data(Qt::UserRole).toString().toStdString());
  QDialog::accept();
}

// Cancel, Escape and the close box (QDialog turns it into reject).
void PrinterChoice::reject() {
  Answer(std::nullopt);
  QDialog::reject();
}

void PrinterChoice::Answer(std::optional<std::string> printer) {
  if (!answer_) return;
  auto done = std::move(answer_);
  answer_ = nullptr;
  done(std::move(printer));
}

}  // namespace velm
