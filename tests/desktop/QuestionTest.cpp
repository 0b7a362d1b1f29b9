// The site question through the Desktop port and the site approval behind it, and the port's message boxes:
// questions asked from other threads, answered by clicks, several at once, closed by the close box.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

#include "DesktopTestSupport.h"
#include "common/HarUtils.h"
#include "desktop/QtDesktop.h"
#include "desktop/SiteQuestion.h"
#include "desktop/TrayWindow.h"
#include "runtime/MainLoop.h"
#include "server/WhiteListForm.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::QtWaitFor;
using test::VisibleTopLevel;

// An answer of the site approval, delivered on the core's main loop.
struct Outcome {
  // Written last by the callback, so once a test sees it true the other two fields hold their
  // final values. The fields are atomic because the callback and the test run on different
  // threads.
  std::atomic<bool> done{false};
  std::atomic<bool> allowed{false};
  std::atomic<bool> onLoopThread{false};
};

// Questions are asked from short-lived threads, answered by the test on the GUI thread, and their
// results come back through the core's loop. The tests poll the Outcome with QtWaitFor, because
// the GUI thread has to keep processing events until the answer is through.
class SiteQuestionTest : public ::testing::Test {
 protected:
  // Asks from a thread of its own, as a connection's I/O thread does.
  std::shared_ptr<Outcome> Ask(const std::string& origin) {
    // Shared with the callback, which can run long after Ask has returned and its thread has
    // ended.
    auto outcome = std::make_shared<Outcome>();
    // The join on the GUI thread works only because AskSite returns without waiting for the user.
    // If it waited, the thread that must show the question would be stuck here.
    std::thread([this, origin, outcome] {
      AskSite(desktop, loop, origin, [this, outcome](bool allowed) {
        outcome->onLoopThread = loop.IsCurrentThread();
        outcome->allowed = allowed;
        outcome->done = true;
      });
    }).join();
    return outcome;
  }
  // The open question showing site, once it is on screen.
  SiteQuestion* QuestionFor(const QString& site) {
    // Matches on the site label and not just on the type, since several questions can be open at
    // once. The result is null when the question has not appeared within QtWaitFor's default time.
    SiteQuestion* found = nullptr;
    QtWaitFor([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* q = dynamic_cast<SiteQuestion*>(w);
        if (q && q->isVisible() && q->findChild<QLabel*>("lblSite")->text() == site) found = q;
      }
      return found != nullptr;
    });
    return found;
  }
  // Returns the file with its line ends, so the expectations spell out the "\r\n" after each
  // entry.
  static std::string ListText(const std::filesystem::path& path) { return test::ReadFileText(path); }

  // Declared first and so destroyed last: the data directory is still there while the desktop and
  // then the loop are torn down.
  test::ScopedDataDir data;
  MainLoop loop;
  QtDesktop desktop;
};

TEST_F(SiteQuestionTest, AllowWithDontAskAgainIsRememberedAndTheNextConnectionIsNotAsked) {
  // The origin is reduced to the form the lists use: the scheme goes, the host becomes lower case
  // and the port stays, giving shop.example.com:8443.
  auto outcome = Ask("https://Shop.Example.com:8443");
  SiteQuestion* q = QuestionFor("shop.example.com:8443");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->findChild<QLabel*>("Label1")->text(), "This website is trying to connect to VELM DEBUG MODE");
  EXPECT_EQ(q->windowTitle(), "VELM DEBUG MODE");
  EXPECT_EQ(q->size(), QSize(442, 228));
  EXPECT_TRUE(q->findChild<QPushButton*>("btnAllow")->isDefault());
  auto* remember = q->findChild<QCheckBox*>("chkRemember");
  ASSERT_TRUE(remember->isVisible());
  remember->setChecked(true);
  test::Screenshot(q, "site-question");
  QTest::mouseClick(q->findChild<QPushButton*>("btnAllow"), Qt::LeftButton);

  ASSERT_TRUE(QtWaitFor([&] { return outcome->done.load(); }));
  EXPECT_TRUE(outcome->allowed);
  EXPECT_TRUE(outcome->onLoopThread);
  // Read as soon as done is seen, without further waiting, so the entry has to be on disk before
  // the callback reports the answer.
  EXPECT_EQ(ListText(AllowListPath()), "shop.example.com:8443\r\n");
  // The stored entry now decides for this origin, which is why a further connection needs no
  // question.
  EXPECT_EQ(CheckSite("https://shop.example.com:8443"), SiteCheck::Allowed);
  // The window may go a little after the answer has been delivered, so its disappearance is polled
  // for.
  EXPECT_TRUE(QtWaitFor([&] { return desktop.OpenMessageCount() == 0 && !VisibleTopLevel<SiteQuestion>(); }));
}

TEST_F(SiteQuestionTest, TheCloseBoxRefusesAndACheckedBoxRemembersTheRefusal) {
  auto outcome = Ask("http://tracker.example.org");
  SiteQuestion* q = QuestionFor("tracker.example.org");
  ASSERT_NE(q, nullptr);
  q->findChild<QCheckBox*>("chkRemember")->setChecked(true);
  q->close();  // what the window manager's close box does
  ASSERT_TRUE(QtWaitFor([&] { return outcome->done.load(); }));
  EXPECT_FALSE(outcome->allowed);
  // With the box checked, a refusal is remembered like a permission, but in the block list; the
  // allow list stays empty.
  EXPECT_EQ(ListText(BlockListPath()), "tracker.example.org\r\n");
  EXPECT_EQ(ListText(AllowListPath()), "");
}

TEST_F(SiteQuestionTest, AnUnknownWebsiteHidesTheCheckBoxAndEscapeBlocksWithoutRemembering) {
  // Browsers send the origin "null" when a page has no origin they can name, so there is no site
  // to show or to store.
  auto outcome = Ask("null");
  SiteQuestion* q = QuestionFor("Unknown Website");
  ASSERT_NE(q, nullptr);
  auto* remember = q->findChild<QCheckBox*>("chkRemember");
  // isHidden() tells that the box itself was hidden, whereas isVisible() would also be false under
  // a parent that is not shown.
  EXPECT_TRUE(remember->isHidden());
  remember->setChecked(true);  // even if it were checked, nothing can be written for an empty site
  QTest::keyClick(q, Qt::Key_Escape);
  ASSERT_TRUE(QtWaitFor([&] { return outcome->done.load(); }));
  EXPECT_FALSE(outcome->allowed);
  EXPECT_EQ(ListText(BlockListPath()), "");
}

TEST_F(SiteQuestionTest, TwoQuestionsOpenAtOnceAreAnsweredEachOnItsOwnWhileTheLoopServesOthers) {
  auto first = Ask("https://one.example.com");
  auto second = Ask("https://two.example.com:444");
  SiteQuestion* q1 = QuestionFor("one.example.com");
  SiteQuestion* q2 = QuestionFor("two.example.com:444");
  ASSERT_NE(q1, nullptr);
  ASSERT_NE(q2, nullptr);
  EXPECT_TRUE(q1->isVisible() && q2->isVisible());

  // The core's loop is not held up by the open questions: other work still runs on it.
  std::atomic<bool> served{false};
  // The test never runs the loop itself, so this task is carried out on another thread; served has
  // to be seen true before the local variable goes out of scope.
  loop.Post([&] { served = true; });
  ASSERT_TRUE(QtWaitFor([&] { return served.load(); }));
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);

  // The later question is answered first, which shows that answers need not follow the order of
  // asking and that a click settles only its own site.
  QTest::mouseClick(q2->findChild<QPushButton*>("btnBlock"), Qt::LeftButton);
  ASSERT_TRUE(QtWaitFor([&] { return second->done.load(); }));
  EXPECT_FALSE(second->allowed);
  EXPECT_FALSE(first->done);
  QTest::mouseClick(q1->findChild<QPushButton*>("btnAllow"), Qt::LeftButton);
  ASSERT_TRUE(QtWaitFor([&] { return first->done.load(); }));
  EXPECT_TRUE(first->allowed);
  // Nothing was to be remembered.
  EXPECT_EQ(ListText(AllowListPath()), "");
  // Neither check box was ticked, so both the refusal and the permission apply to their one
  // connection and leave the files empty.
  EXPECT_EQ(ListText(BlockListPath()), "");
}

TEST_F(SiteQuestionTest, ASecondConnectionOfAnOpenSiteWaitsForThatAnswerAndQuestionsAreBounded) {
  auto first = Ask("https://same.example.com");
  // The same site again while its question is still open: this request joins the first and gets no
  // window of its own.
  auto second = Ask("https://same.example.com");
  SiteQuestion* q = QuestionFor("same.example.com");
  ASSERT_NE(q, nullptr);
  int windows = 0;
  // The predicate is false on purpose, so the events run for the full 100 ms and a second window
  // would have time to appear. Each pass counts afresh, and the last count is the one checked.
  QtWaitFor(
      [&] {
        windows = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
          if (dynamic_cast<SiteQuestion*>(w) && w->isVisible()) ++windows;
        return false;
      },
      100);
  EXPECT_EQ(windows, 1);

  // Other sites fill the remaining places; one more is refused at once without a window.
  std::vector<std::shared_ptr<Outcome>> others;
  // Starts at 1 because same.example.com already holds one place, and its two connections count as
  // one question. With a limit of N, the sites 1 to N-1 fill the rest.
  for (std::size_t i = 1; i < QtDesktop::kMaxOpenSiteQuestions; ++i)
    others.push_back(Ask("https://site" + std::to_string(i) + ".example.com"));
  // Waits for the last of them to be on screen, so the places are known to be taken before one
  // more is asked.
  ASSERT_NE(QuestionFor(QString("site%1.example.com").arg(QtDesktop::kMaxOpenSiteQuestions - 1)), nullptr);
  auto refused = Ask("https://one-too-many.example.com");
  ASSERT_TRUE(QtWaitFor([&] { return refused->done.load(); }));
  EXPECT_FALSE(refused->allowed);
  // The surplus question was turned away without closing or answering one that was already open.
  for (const auto& o : others) EXPECT_FALSE(o->done);

  q->findChild<QCheckBox*>("chkRemember")->setChecked(true);
  QTest::mouseClick(q->findChild<QPushButton*>("btnAllow"), Qt::LeftButton);
  // One click answers both connections that were waiting for this site.
  ASSERT_TRUE(QtWaitFor([&] { return first->done && second->done; }));
  EXPECT_TRUE(first->allowed);
  EXPECT_TRUE(second->allowed);
  EXPECT_EQ(ListText(AllowListPath()), "same.example.com\r\n");  // remembered once
}

TEST_F(SiteQuestionTest, ClosingTheDesktopAnswersOpenAndLaterQuestionsClosed) {
  // Calls the desktop directly, without the approval and its loop in between. A promise accepts
  // one value only, so a callback that ran twice would throw.
  std::promise<SiteDecision> open;
  desktop.AskSite("open.example.com", [&](SiteDecision d) { open.set_value(d); });
  ASSERT_NE(QuestionFor("open.example.com"), nullptr);
  std::promise<SiteDecision> queued;
  desktop.AskSite("queued.example.com", [&](SiteDecision d) { queued.set_value(d); });  // not shown yet
  desktop.Close();
  // The plain get() runs no Qt events, so Close() must deliver the answers without needing the GUI
  // thread's event loop again. This covers the open question as well as the one that had no window
  // yet.
  EXPECT_EQ(open.get_future().get().answer, SiteAnswer::Closed);
  EXPECT_EQ(queued.get_future().get().answer, SiteAnswer::Closed);

  std::promise<SiteDecision> later;
  std::thread([&] {
    desktop.AskSite("later.example.com", [&](SiteDecision d) { later.set_value(d); });
  }).join();
  auto answer = later.get_future();
  // The asking thread has been joined, and a wait of zero must already find the value: after the
  // end the callback runs before the call returns.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get().answer, SiteAnswer::Closed);
  // The blocking variant returns its fallback as well, even though it is called here on the GUI
  // thread itself.
  EXPECT_FALSE(desktop.AskYesNo("t", "asked after the end"));
}

TEST_F(SiteQuestionTest, MessageBoxesFromOtherThreadsShowWithoutWaitingAndYesNoWaitsForTheAnswer) {
  // The join shows that ShowError does not wait for its box to be read; the box can only appear
  // once the GUI thread is back in QtWaitFor.
  std::thread([&] { desktop.ShowError("VELM DEBUG MODE", "Failed to bind socket to any port"); }).join();
  ASSERT_TRUE(QtWaitFor([&] { return desktop.OpenMessageCount() == 1; }));
  auto* box = VisibleTopLevel<QMessageBox>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Failed to bind socket to any port");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  // WaitForMessages returns once the box has been read and closed.
  QTimer::singleShot(50, box, [box] { box->button(QMessageBox::Ok)->click(); });
  // Has to run Qt events while it waits, or the timer that clicks OK would never fire and this
  // call would not return.
  desktop.WaitForMessages();
  EXPECT_EQ(desktop.OpenMessageCount(), 0);

  // AskYesNo blocks its caller until the answer, so it runs on a thread of its own while this one
  // shows and clicks the box.
  std::future<bool> yes =
      std::async(std::launch::async, [&] { return desktop.AskYesNo("Duplex", "Turn the pages over"); });
  QMessageBox* question = nullptr;
  ASSERT_TRUE(QtWaitFor([&] { return (question = VisibleTopLevel<QMessageBox>()) != nullptr; }));
  EXPECT_EQ(question->text(), "Turn the pages over");
  // The box is on screen but unanswered, so the asking thread must still be held.
  EXPECT_EQ(yes.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  question->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(
      QtWaitFor([&] { return yes.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(yes.get());
}

// The prompt between the two passes of a manual duplex job: the printing thread waits until OK.
TEST_F(SiteQuestionTest, APromptThatWaitsForOkBlocksItsThreadUntilTheBoxIsClosed) {
  std::future<void> prompt = std::async(std::launch::async, [&] {
    desktop.ShowInformationAndWait("VELM DEBUG MODE", "<b>Please flip over</b> the printed papers");
  });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QtWaitFor([&] { return (box = VisibleTopLevel<QMessageBox>()) != nullptr; }));
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  // Plain text keeps the tags in the message as literal characters; they must not turn into
  // formatting.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "<b>Please flip over</b> the printed papers");
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  // Still waiting while the box is open, however long the GUI keeps running.
  QtWaitFor([] { return false; }, 100);
  EXPECT_EQ(prompt.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  box->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(
      QtWaitFor([&] { return prompt.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));

  // The close box answers as well.
  prompt = std::async(std::launch::async, [&] { desktop.ShowInformationAndWait("t", "closed by its box"); });
  // The assignment replaces the pointer to the first box, which has been answered, with the one
  // the new call has opened.
  ASSERT_TRUE(QtWaitFor([&] { return (box = VisibleTopLevel<QMessageBox>()) != nullptr; }));
  box->close();
  EXPECT_TRUE(
      QtWaitFor([&] { return prompt.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
}

TEST_F(SiteQuestionTest, WindowsThatThreadsWaitOnAreBoundedAndClosingTheDesktopReleasesEveryThread) {
  std::vector<std::future<bool>> questions;
  // The index is captured by value because the loop variable moves on before the thread may read
  // it. Each thread then stays blocked in its own question and holds one of the places.
  for (std::size_t i = 0; i < QtDesktop::kMaxWaitingWindows; ++i)
    questions.push_back(std::async(
        std::launch::async, [&, i] { return desktop.AskYesNo("t", "question " + std::to_string(i)); }));
  // The limit is only reached once every box is visible; asking more before that could take a
  // place that was still free.
  ASSERT_TRUE(QtWaitFor([&] {
    std::size_t open = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<QMessageBox*>(w) && w->isVisible()) ++open;
    return open == QtDesktop::kMaxWaitingWindows;
  }));
  // One more is answered at once, without a window: the thread is not parked behind the others.
  std::future<void> prompt =
      std::async(std::launch::async, [&] { desktop.ShowInformationAndWait("t", "one too many"); });
  EXPECT_TRUE(
      QtWaitFor([&] { return prompt.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  std::future<bool> extra = std::async(std::launch::async, [&] { return desktop.AskYesNo("t", "extra"); });
  ASSERT_TRUE(
      QtWaitFor([&] { return extra.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  // With no place left, a yes/no question counts as answered No.
  EXPECT_FALSE(extra.get());
  // The calls that were turned away left the waiting questions as they were.
  for (auto& q : questions) EXPECT_EQ(q.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The shell ends: every waiting thread gets its fallback, and later calls return at once.
  desktop.Close();
  // get() blocks the GUI thread, so Close() must have freed the waiting threads without needing
  // further Qt events. Each of them gets false, the same as No.
  for (auto& q : questions) EXPECT_FALSE(q.get());
  std::thread([&] { desktop.ShowInformationAndWait("t", "after the end"); }).join();
}

}  // namespace
}  // namespace velm
