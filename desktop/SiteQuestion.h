// The window that asks whether a web site may connect: Allow (the default button), Block (the cancel
// button, also Escape) and "Don't ask again for this site". Closing it by its close box counts as neither:
// the answer is "closed", which the site approval treats as refused.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "runtime/Desktop.h"

class QCheckBox;

namespace velm {

class SiteQuestion final : public QDialog {
 public:
  // site is already lower case; empty shows "Unknown Website" and hides the check box. answer runs once,
  // on the GUI thread, when the user answers; a window destroyed unanswered never calls it (the caller's
  // guard answers then). The window deletes itself when closed. GUI thread.
  SiteQuestion(const std::string& site, std::function<void(SiteDecision)> answer);

  void reject() override;  // Escape: the cancel button, Block

 protected:
  void closeEvent(QCloseEvent* event) override;  // the close box

 private:
  void Answer(SiteAnswer answer);

  QCheckBox* remember_ = nullptr;
  std::function<void(SiteDecision)> answer_;  // empty once answered
};

}  // namespace velm
