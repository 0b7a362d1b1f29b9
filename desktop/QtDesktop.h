// The Desktop port on Qt Widgets. Every method may be called from any thread: the work is handed to the
// GUI thread with a queued call, and only AskYesNo waits for it. Questions are non-modal windows, so
// several can be open at once and each is answered on its own while the GUI keeps serving everything else.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Desktop.h"

class QEventLoop;
class QWidget;

namespace velm {

class TrayWindow;

class QtDesktop final : public Desktop {
 public:
  // At most this many site questions are open at once; further sites are refused at once (and logged), so
  // that a page opening connections in a loop cannot bury the screen in windows.
  static constexpr std::size_t kMaxOpenSiteQuestions = 8;
  // Further connections of a site whose question is open wait for that answer, at most this many per site.
  static constexpr std::size_t kMaxWaitingPerSite = 64;
  // Message boxes open at once; further messages go to the event log only.
  static constexpr int kMaxOpenMessages = 16;
  // Windows that a thread waits on (yes/no questions, prompts that wait for OK, printer choices) open at
  // once; a further one is answered at once with its fallback (no, OK, cancelled) and logged, so that a
  // page printing in a loop cannot pile up windows or blocked threads.
  static constexpr std::size_t kMaxWaitingWindows = 8;

  // GUI thread, after the QApplication exists.
  QtDesktop();
  // GUI thread. Runs Close() first.
  ~QtDesktop() override;

  void ShowInformation(const std::string& title, const std::string& text) override;
  void ShowError(const std::string& title, const std::string& text) override;
  void SetServerStatus(ServerStatus status, const std::string& text) override;
  // done runs exactly once on the GUI thread, or on the calling thread when the desktop is closed; a
  // question whose window goes away unanswered (the shell closing) counts as closed. A site whose question
  // is already open gets no second window: the connection waits for that answer (and never remembers it a
  // second time).
  void AskSite(const std::string& site, std::function<void(SiteDecision)> done) override;
  // Blocks the calling thread until the answer; on the GUI thread it runs a nested event loop. No (at once)
  // once the desktop is closed or kMaxWaitingWindows are open.
  bool AskYesNo(const std::string& title, const std::string& text) override;
  // An information box with OK; blocks the calling thread until it is closed (OK, Escape, the close box),
  // on the GUI thread with a nested event loop. Returns at once, with the text logged, once the desktop is
  // closed or kMaxWaitingWindows are open.
  void ShowInformationAndWait(const std::string& title, const std::string& text) override;
  // Reads the print server's printers on the calling thread (never the GUI thread's business: the server
  // may be slow) with each one's papers, trays and two-sided printing, then shows the printer selection
  // window and blocks the calling thread until the choice;
  // none when cancelled, when the desktop is closed or when kMaxWaitingWindows are open. Throws EPrinter
  // when the print server cannot be asked. Call it from a worker thread; on the GUI thread it runs a nested
  // event loop.
  std::optional<PrinterChoiceAnswer> ChoosePrinter(const std::string& documentTitle) override;

  // GUI thread. The tray exists from construction on (hidden until TrayWindow::Start).
  TrayWindow& Tray() { return *tray_; }
  // GUI thread: runs the event loop until no message box of this desktop is open.
  void WaitForMessages();
  // GUI thread: answers every open and queued question "closed" and refuses later ones at once (the core
  // behind the answers is about to stop). Idempotent.
  void Close();
  // GUI thread: the message boxes and questions open now.
  int OpenMessageCount() const { return openMessages_; }

 private:
  // Queues fn to the GUI thread; false (fn not queued) once Close() has run.
  bool OnGui(std::function<void()> fn);
  void ShowMessageBox(int icon, const std::string& title, const std::string& text);
  void MessageClosed();
  // Shows a window that answers through its argument (on the GUI thread) and blocks the calling thread
  // until it has; fallback when the window goes unanswered, the desktop is closed or too many windows
  // wait. show returns the window, which is tracked so that Close() answers it.
  template <class T>
  T WaitForWindow(std::function<QWidget*(std::function<void(T)> answer)> show, T fallback);

  // guards context_ against Close(): a call that saw it set finishes queuing before Close() deletes it
  std::mutex contextLock_;
  // receiver of the queued calls, living on the GUI thread; deleting it drops the calls not yet run (their
  // answer guards then answer "closed")
  std::unique_ptr<QObject> context_;
  std::unique_ptr<TrayWindow> tray_;
  // GUI thread only: message boxes open now, and the loop of WaitForMessages while it runs
  int openMessages_ = 0;
  QEventLoop* waitingLoop_ = nullptr;
  // GUI thread only: the questions open now, so that Close() can answer them, and how many of them a
  // thread waits on (counted apart from the site questions, which have their own bound)
  std::vector<QPointer<QWidget>> questions_;
  std::size_t waitingWindows_ = 0;
  // GUI thread only: per site with an open question, the further connections waiting for its answer
  std::map<std::string, std::vector<std::function<void(SiteDecision)>>> siteWaiters_;
  // guards the status waiting for the GUI thread: reports are coalesced, so a burst of uploads queues one
  // call, not one per message
  std::mutex statusLock_;
  bool statusQueued_ = false;
  ServerStatus pendingStatus_ = ServerStatus::Waiting;
  std::string pendingText_;
};

}  // namespace velm
