#include "desktop/QtDesktop.h"

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QThread>
#include <future>

#include "common/HarUtils.h"
#include "desktop/PrinterChoice.h"
#include "desktop/SiteQuestion.h"
#include "desktop/TrayWindow.h"
#include "printing/PrintServer.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// Calls its function exactly once: with the answer given, or with the fallback when the last copy goes
// without one (a queued call dropped by Close(), a window destroyed unanswered). Shared by the copies of a
// queued call, so the fallback fires only when none of them can answer any more.
template <class T>
class AnswerOnce {
 public:
  AnswerOnce(std::function<void(T)> done, T fallback)
      : done_(std::move(done)), fallback_(std::move(fallback)) {}
  ~AnswerOnce() {
    if (done_) done_(fallback_);
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  // GUI thread (or the single owner): the first call wins.
  void operator()(T value) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(value));
  }

 private:
  std::function<void(T)> done_;
  T fallback_;
};

bool OnGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

QtDesktop::QtDesktop() : context_(std::make_unique<QObject>()), tray_(std::make_unique<TrayWindow>()) {
  Q_ASSERT(OnGuiThread());
}

QtDesktop::~QtDesktop() { Close(); }

bool QtDesktop::OnGui(std::function<void()> fn) {
  std::lock_guard lock(contextLock_);
  if (!context_) return false;
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
  return true;
}

void QtDesktop::ShowMessageBox(int icon, const std::string& title, const std::string& text) {
  Q_ASSERT(OnGuiThread());
  if (openMessages_ >= kMaxOpenMessages) {
    logger().Log(icon == QMessageBox::Critical ? LogKind::Error : LogKind::Information, text);
    return;
  }
  auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), QString::fromStdString(title),
                              QString::fromStdString(text), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
  // Texts come from pages and files as well: never interpreted as rich text.
  box->setTextFormat(Qt::PlainText);
  ++openMessages_;
  QObject::connect(box, &QObject::destroyed, context_.get(), [this] { MessageClosed(); });
  box->show();
}

void QtDesktop::MessageClosed() {
  if (--openMessages_ == 0 && waitingLoop_) waitingLoop_->quit();
}

void QtDesktop::ShowInformation(const std::string& title, const std::string& text) {
  OnGui([this, title, text] { ShowMessageBox(QMessageBox::Information, title, text); });
}

void QtDesktop::ShowError(const std::string& title, const std::string& text) {
  OnGui([this, title, text] { ShowMessageBox(QMessageBox::Critical, title, text); });
}

void QtDesktop::SetServerStatus(ServerStatus status, const std::string& text) {
  {
    std::lock_guard lock(statusLock_);
    pendingStatus_ = status;
    pendingText_ = text;
    if (statusQueued_) return;  // the queued call shows this latest report
    statusQueued_ = true;
  }
  OnGui([this] {
    ServerStatus status;
    std::string text;
    {
      std::lock_guard lock(statusLock_);
      statusQueued_ = false;
      status = pendingStatus_;
      text = std::move(pendingText_);
    }
    tray_->SetStatus(status, text);
  });
}

void QtDesktop::AskSite(const std::string& site, std::function<void(SiteDecision)> done) {
  auto answer = std::make_shared<AnswerOnce<SiteDecision>>(std::move(done), SiteDecision{});
  const bool queued = OnGui([this, site, answer] {
    // Returning without keeping answer answers "closed".
    if (auto open = siteWaiters_.find(site); open != siteWaiters_.end()) {
      if (open->second.size() >= kMaxWaitingPerSite) {
        logger().Warning("Too many connections of " + site +
                         " wait for the answer to its question: refused.");
        return;
      }
      open->second.push_back([answer](SiteDecision decision) { (*answer)(decision); });
      return;
    }
    if (siteWaiters_.size() >= kMaxOpenSiteQuestions) {
      logger().Warning("The site " + (site.empty() ? std::string("(unknown)") : site) +
                       " asked to connect while " + std::to_string(kMaxOpenSiteQuestions) +
                       " questions were open: refused.");
      return;
    }
    siteWaiters_[site];
    auto* question = new SiteQuestion(site, [this, site, answer](SiteDecision decision) {
      (*answer)(decision);
      auto waiting = siteWaiters_.extract(site);
      if (waiting.empty()) return;
      for (auto& other : waiting.mapped()) other(SiteDecision{decision.answer, false});
    });
    questions_.emplace_back(question);
    QObject::connect(question, &QObject::destroyed, context_.get(), [this] {
      std::erase_if(questions_, [](const QPointer<QWidget>& q) { return q.isNull(); });
    });
    question->show();
    question->raise();
    question->activateWindow();
  });
  // Closed: nobody will see a window any more; the guard answers "closed" right here.
  if (!queued) answer.reset();
}

template <class T>
T QtDesktop::WaitForWindow(std::function<QWidget*(std::function<void(T)> answer)> show, T fallback) {
  // Runs on the GUI thread; returning without opening a window answers the fallback through the guard.
  auto open = [this, show](std::shared_ptr<AnswerOnce<T>> answer) {
    if (waitingWindows_ >= kMaxWaitingWindows) {
      logger().Warning("A window was refused: " + std::to_string(kMaxWaitingWindows) +
                       " windows wait for an answer already.");
      return;
    }
    QWidget* window = show([answer](T value) { (*answer)(std::move(value)); });
    // The guard lives as long as the window: destroyed unanswered (Close()), it answers the fallback.
    QObject::connect(window, &QObject::destroyed, context_.get(), [answer] {});
    questions_.emplace_back(window);
    ++waitingWindows_;
    QObject::connect(window, &QObject::destroyed, context_.get(), [this] {
      --waitingWindows_;
      std::erase_if(questions_, [](const QPointer<QWidget>& q) { return q.isNull(); });
    });
    window->show();
    window->raise();
    window->activateWindow();
  };
  if (OnGuiThread()) {
    if (!context_) return fallback;  // closed: nobody answers any more
    // The GUI thread cannot wait for itself: a nested loop runs until the answer.
    T result = fallback;
    QEventLoop loop;
    bool answered = false;
    open(std::make_shared<AnswerOnce<T>>(
        [&](T value) {
          result = std::move(value);
          answered = true;
          loop.quit();
        },
        fallback));
    if (!answered) loop.exec();
    return result;
  }
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto answer =
      std::make_shared<AnswerOnce<T>>([promise](T value) { promise->set_value(std::move(value)); }, fallback);
  // The queued call holds the only reference: once it is dropped (closed) or its window goes, the guard
  // answers, so the wait below always ends.
  OnGui([open, answer = std::move(answer)] { open(answer); });
  return future.get();
}

bool QtDesktop::AskYesNo(const std::string& title, const std::string& text) {
  return WaitForWindow<bool>(
      [title, text](std::function<void(bool)> answer) -> QWidget* {
        auto* box = new QMessageBox(QMessageBox::Question, QString::fromStdString(title),
                                    QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
        box->setTextFormat(Qt::PlainText);
        QObject::connect(box, &QMessageBox::finished, box,
                         [answer](int result) { answer(result == QMessageBox::Yes); });
        return box;
      },
      false);
}

void QtDesktop::ShowInformationAndWait(const std::string& title, const std::string& text) {
  // The answer carries nothing: the box being gone is the answer, however it went.
  const bool shown = WaitForWindow<bool>(
      [title, text](std::function<void(bool)> answer) -> QWidget* {
        auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                                    QString::fromStdString(text), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
        box->setWindowIcon(QIcon(QStringLiteral(":/velm/app.svg")));
        box->setTextFormat(Qt::PlainText);
        QObject::connect(box, &QMessageBox::finished, box, [answer](int) { answer(true); });
        return box;
      },
      false);
  if (!shown) logger().Info(text + " (not waited for: the desktop is closing or too many windows are open)");
}

std::optional<PrinterChoiceAnswer> QtDesktop::ChoosePrinter(const std::string& documentTitle) {
  const std::shared_ptr<const TPrinterSnapshot> snapshot =
      ThePrintServer().TakeSnapshot(TSnapshotDetail::Basic);
  std::string defaultPrinter;
  for (const TExtendedInfoPrinter& record : snapshot->Records())
    if (record.IsDefault.HasValue() && record.IsDefault.Value() && record.Name.HasValue())
      defaultPrinter = record.Name.Value();
  // Read here, not on the GUI thread: each printer's settings take a few round trips to the server.
  auto printers = std::make_shared<const std::vector<PrinterOptions>>(ReadPrinterOptions(*snapshot));
  return WaitForWindow<std::optional<PrinterChoiceAnswer>>(
      [documentTitle, printers,
       defaultPrinter](std::function<void(std::optional<PrinterChoiceAnswer>)> answer) -> QWidget* {
        return new PrinterChoice(documentTitle, *printers, defaultPrinter, std::move(answer));
      },
      std::nullopt);
}

void QtDesktop::WaitForMessages() {
  Q_ASSERT(OnGuiThread());
  // Boxes requested from other threads may still be queued: let them open first.
  QCoreApplication::processEvents();
  if (openMessages_ == 0) return;
  QEventLoop loop;
  waitingLoop_ = &loop;
  loop.exec();
  waitingLoop_ = nullptr;
}

void QtDesktop::Close() {
  Q_ASSERT(OnGuiThread());
  std::unique_ptr<QObject> context;
  {
    std::lock_guard lock(contextLock_);
    context = std::move(context_);
  }
  // Deleting the receiver drops the calls still queued: their guards answer "closed" here.
  context.reset();
  for (const QPointer<QWidget>& question : std::vector<QPointer<QWidget>>(questions_)) delete question.data();
  questions_.clear();
  // The connections waiting for those questions are answered "closed" as their answers go.
  siteWaiters_.clear();
}

}  // namespace velm
