// The desktop of a machine without a display (or of --headless).
#pragma once

#include <functional>
#include <string>

#include "runtime/Desktop.h"

namespace velm {

// Answers without a person: messages go to standard output / error and the event log, unknown sites are
// refused (and the refusal logged), yes/no questions are answered no.
class HeadlessDesktop : public Desktop {
 public:
  void ShowInformation(const std::string& title, const std::string& text) override;
  void ShowError(const std::string& title, const std::string& text) override;
  void SetServerStatus(ServerStatus status, const std::string& text) override;
  void AskSite(const std::string& site, std::function<void(SiteDecision)> done) override;
  bool AskYesNo(const std::string& title, const std::string& text) override;

 private:
  // the last status printed: a line is written only when the status changes (the server reports "running"
  // again after every binary message); guarded by the console lock
  int lastStatus_ = -1;
};

}  // namespace velm
