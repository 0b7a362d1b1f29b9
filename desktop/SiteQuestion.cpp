#include "desktop/SiteQuestion.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/HarUtils.h"

namespace velm {

SiteQuestion::SiteQuestion(const std::string& site, std::function<void(SiteDecision)> answer)
    : answer_(std::move(answer)) {
  const std::string product = GetBranding().ProductName;
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(product));
  setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  // Only the close box: no minimise or maximise, and above other windows so that the question is seen.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFixedSize(442, 228);

  auto* intro = new QLabel(QString::fromStdString("This website is trying to connect to " + product), this);
  intro->setObjectName(QStringLiteral("Label1"));
  intro->setWordWrap(true);

  auto* siteLabel =
      new QLabel(site.empty() ? QStringLiteral("Unknown Website") : QString::fromStdString(site), this);
  siteLabel->setObjectName(QStringLiteral("lblSite"));
  siteLabel->setWordWrap(true);
  siteLabel->setAutoFillBackground(true);
  siteLabel->setAlignment(Qt::AlignCenter);
  siteLabel->setMargin(8);
  // The site may be long and is outside text: plain text only, never rich text.
  siteLabel->setTextFormat(Qt::PlainText);
  QPalette palette = siteLabel->palette();
  palette.setColor(QPalette::Window, Qt::white);
  palette.setColor(QPalette::WindowText, Qt::black);
  siteLabel->setPalette(palette);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(16);
  siteLabel->setFont(font);

  remember_ = new QCheckBox(QStringLiteral("Don't ask again for this site"), this);
  remember_->setObjectName(QStringLiteral("chkRemember"));
  // An unknown site cannot be remembered: there is nothing to write into a list.
  remember_->setVisible(!site.empty());

  auto* allow = new QPushButton(QStringLiteral("Allow"), this);
  allow->setObjectName(QStringLiteral("btnAllow"));
  allow->setDefault(true);
  allow->setAutoDefault(true);
  auto* block = new QPushButton(QStringLiteral("Block"), this);
  block->setObjectName(QStringLiteral("btnBlock"));
  block->setAutoDefault(false);
  connect(allow, &QPushButton::clicked, this, [this] { Answer(SiteAnswer::Allow); });
  connect(block, &QPushButton::clicked, this, [this] { Answer(SiteAnswer::Block); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(remember_);
  buttons->addStretch();
  buttons->addWidget(allow);
  buttons->addWidget(block);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(siteLabel, 1);
  layout->addLayout(buttons);
  allow->setFocus();
}

void SiteQuestion::Answer(SiteAnswer answer) {
  if (!answer_) return;
  const SiteDecision decision{answer, !remember_->isHidden() && remember_->isChecked()};
  auto done = std::move(answer_);
  answer_ = nullptr;
  done(decision);
  // QDialog::done hides; WA_DeleteOnClose needs a close to delete the window.
  close();
}

void SiteQuestion::reject() { Answer(SiteAnswer::Block); }

void SiteQuestion::closeEvent(QCloseEvent* event) {
  Answer(SiteAnswer::Closed);
  event->accept();
}

}  // namespace velm
