// The port through which the core talks to the user. Implementations: the headless desktop (no person at
// the machine), the Qt desktop shell, and scripted desktops in tests. Every method may be called from any
// thread; implementations hop to their own thread as needed and must not block the caller unless the method
// says so.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velm {

// Server status codes shown by the tray: 0 waiting for the port, 1 running, 2 receiving a binary message.
enum class ServerStatus { Waiting = 0, Running = 1, Receiving = 2 };

// The user's answer to "may this site connect?".
enum class SiteAnswer { Allow, Block, Closed };
struct SiteDecision {
  SiteAnswer answer = SiteAnswer::Closed;
  bool dontAskAgain = false;  // "Don't ask again for this site"
};

// What the user chose in the print dialog. An empty paper or tray, and duplex 0, leave the printer's
// default; duplex takes the printing device's values (1 one-sided, 2 two-sided on the long edge, 3 on the
// short edge).
struct PrinterChoiceAnswer {
  std::string printer;
  std::string paper;
  std::string tray;
  int duplex = 0;
  bool operator==(const PrinterChoiceAnswer&) const = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Information and error message boxes (title, text). Shown without waiting for the user.
  virtual void ShowInformation(const std::string& title, const std::string& text) = 0;
  virtual void ShowError(const std::string& title, const std::string& text) = 0;
  // Status of the local server with its display text.
  virtual void SetServerStatus(ServerStatus status, const std::string& text) = 0;
  // Asks whether site may connect. Asynchronous: done is called exactly once, on any thread, with the answer.
  virtual void AskSite(const std::string& site, std::function<void(SiteDecision)> done) = 0;
  // A yes/no question that blocks the calling thread until answered (never call it on the main loop).
  virtual bool AskYesNo(const std::string& title, const std::string& text) = 0;
  // An information message that blocks the calling thread until the user has closed it with OK (never call
  // it on the main loop). Without a person (the default) it is shown and answered at once.
  virtual void ShowInformationAndWait(const std::string& title, const std::string& text) {
    ShowInformation(title, text);
  }
  // The print dialog for a document: the printer and the settings the user chose, or none when cancelled.
  // Blocks the calling thread (never the main loop). Without a dialog (the default) it counts as cancelled.
  virtual std::optional<PrinterChoiceAnswer> ChoosePrinter(const std::string& documentTitle) {
    return std::nullopt;
  }
};

}  // namespace velm
