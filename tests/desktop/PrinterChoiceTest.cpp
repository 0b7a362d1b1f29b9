// The printer selection window of the Qt desktop against the virtual printers of the private print server:
// the list is the server's, the default comes selected with its paper, tray and two-sided settings, and
// the choice (or the cancellation) reaches the printing thread that asked.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <future>
#include <optional>

#include "DesktopTestSupport.h"
#include "desktop/PrinterChoice.h"
#include "desktop/QtDesktop.h"
#include "printing/PrintServer.h"
#include "printing/PrinterTestSupport.h"

namespace velm {
namespace {

using test::QtWaitFor;
using test::VisibleTopLevel;

// The fixture plays both sides of the question: Choose asks from a worker thread, while the test
// body on the main thread runs the Qt events that bring the window up, and clicks in it. A test
// therefore polls with QtWaitFor until the future is ready and only then calls get(). A get()
// before that would stop the events the window needs to be answered.
class PrinterChoiceTest : public ::testing::Test {
 protected:
  // Asks on a thread of its own, as a print job's thread does.
  std::future<std::optional<PrinterChoiceAnswer>> Choose(const std::string& title) {
    // The launch policy matters: a deferred task would run ChoosePrinter inside get(), on the main
    // thread. The title is captured by value because the thread can outlive the caller's temporary
    // string.
    return std::async(std::launch::async, [this, title] { return desktop.ChoosePrinter(title); });
  }
  // A wait of zero only polls, so this can be the predicate of QtWaitFor without holding up the
  // GUI.
  static bool Ready(std::future<std::optional<PrinterChoiceAnswer>>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  // Gives null after QtWaitFor's default 10 s, so callers assert on the result. It takes the first
  // visible window of the type, so an earlier one has to be gone before the next question is
  // asked.
  PrinterChoice* Window() {
    PrinterChoice* window = nullptr;
    QtWaitFor([&] { return (window = VisibleTopLevel<PrinterChoice>()) != nullptr; });
    return window;
  }

  // The worker threads use this member through the captured this. The futures are locals of the
  // test bodies, and a future from std::async waits for its thread when destroyed, so the threads
  // have ended before the desktop goes.
  QtDesktop desktop;
};

TEST_F(PrinterChoiceTest, ListsTheServersPrintersWithTheDefaultSelectedAndAnswersTheChosenOne) {
  const auto snapshot = ThePrintServer().TakeSnapshot(TSnapshotDetail::Names);
  // Two printers are the least the test can work with: the default, and another one to choose
  // instead.
  ASSERT_GE(snapshot->Names().size(), 2u);
  const std::string defaultPrinter = ThePrintServer().DefaultPrinterName();
  ASSERT_EQ(defaultPrinter, "Eve_Pdf");

  // The markup in the file name has to arrive in the label's text character for character, neither
  // escaped nor stripped.
  auto choice = Choose("<i>report</i>.pdf");
  PrinterChoice* window = Window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->findChild<QLabel*>("lblDocument")->text(),
            "Choose the printer for \"<i>report</i>.pdf\":");
  auto* list = window->findChild<QListWidget*>("lstPrinters");
  ASSERT_EQ(static_cast<std::size_t>(list->count()), snapshot->Names().size());
  // The plain name is read from Qt::UserRole, since the visible text of the default printer
  // carries the suffix " (default)". Comparing row by row also fixes the order.
  for (int row = 0; row < list->count(); ++row)
    EXPECT_EQ(list->item(row)->data(Qt::UserRole).toString().toStdString(), snapshot->Names()[row]);
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->text(), "Eve_Pdf (default)");
  test::Screenshot(window, "printer-choice");
  // Showing the window with a printer already selected is not yet an answer; the asking thread
  // still waits.
  EXPECT_FALSE(Ready(choice));

  // The exact match is against the visible text, which for a printer other than the default is the
  // bare name.
  const auto raw = list->findItems("Raw_Capture", Qt::MatchExactly);
  ASSERT_EQ(raw.size(), 1);
  list->setCurrentItem(raw.front());
  QTest::mouseClick(window->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
  ASSERT_TRUE(QtWaitFor([&] { return Ready(choice); }));
  const auto raw_choice = choice.get();
  ASSERT_TRUE(raw_choice.has_value());
  EXPECT_EQ(raw_choice->printer, "Raw_Capture");
  // The first window must have left the screen, or the next Window() could return it instead of
  // the new one.
  EXPECT_TRUE(QtWaitFor([] { return VisibleTopLevel<PrinterChoice>() == nullptr; }));

  // Enter takes the default as it comes.
  choice = Choose("second.pdf");
  ASSERT_NE(window = Window(), nullptr);
  QTest::keyClick(window->findChild<QListWidget*>("lstPrinters"), Qt::Key_Return);
  ASSERT_TRUE(QtWaitFor([&] { return Ready(choice); }));
  const auto default_choice = choice.get();
  ASSERT_TRUE(default_choice.has_value());
  EXPECT_EQ(default_choice->printer, "Eve_Pdf");
  EXPECT_EQ(default_choice->paper, "Letter");
  EXPECT_EQ(default_choice->duplex, static_cast<int>(TDuplexOption::doSimplex));
}

// The entries of a combo box by their data.
std::vector<std::string> Entries(const QComboBox* box) {
  std::vector<std::string> entries;
  for (int i = 0; i < box->count(); ++i) entries.push_back(box->itemData(i).toString().toStdString());
  return entries;
}

TEST_F(PrinterChoiceTest, PaperTrayAndTwoSidedFollowTheSelectedPrinterAndAreAnswered) {
  auto choice = Choose("settings.pdf");
  PrinterChoice* window = Window();
  ASSERT_NE(window, nullptr);
  auto* list = window->findChild<QListWidget*>("lstPrinters");
  auto* paper = window->findChild<QComboBox*>("cmbPaper");
  auto* tray = window->findChild<QComboBox*>("cmbTray");
  auto* duplex = window->findChild<QComboBox*>("cmbDuplex");
  ASSERT_TRUE(paper && tray && duplex);

  // The default printer prints one side only: the two-sided choice is not offered.
  EXPECT_EQ(paper->currentData().toString(), "Letter");
  // Comparing whole vectors checks the order of the entries as well as their presence.
  EXPECT_EQ(Entries(tray), (std::vector<std::string>{"auto", "main", "photo"}));
  EXPECT_FALSE(duplex->isEnabled());

  const auto office = list->findItems("Eve_Office", Qt::MatchExactly);
  ASSERT_EQ(office.size(), 1);
  // Changing the row refills the three boxes before this call returns; the checks below run no
  // events in between.
  list->setCurrentItem(office.front());
  EXPECT_EQ(Entries(paper), (std::vector<std::string>{"4x6", "A3", "A4", "A5", "EnvDL", "Legal", "Letter"}));
  EXPECT_EQ(paper->currentData().toString(), "A4");
  EXPECT_EQ(Entries(tray),
            (std::vector<std::string>{"auto", "main", "tray-1", "tray-2", "manual", "by-pass-tray"}));
  // The preselected tray is the third entry, not "auto" at the top, so it comes from the printer
  // and not from the box's first row. The same holds for A4 among the papers.
  EXPECT_EQ(tray->currentData().toString(), "tray-1");
  ASSERT_TRUE(duplex->isEnabled());
  EXPECT_EQ(duplex->currentData().toInt(), static_cast<int>(TDuplexOption::doSimplex));
  test::Screenshot(window, "printer-choice-settings");

  // findData gives -1 for a missing entry, which would clear the selection and show up as a wrong
  // answer below.
  paper->setCurrentIndex(paper->findData("A5"));
  tray->setCurrentIndex(tray->findData("manual"));
  duplex->setCurrentIndex(duplex->findData(static_cast<int>(TDuplexOption::doDuplexShortEdge)));
  QTest::mouseClick(window->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
  ASSERT_TRUE(QtWaitFor([&] { return Ready(choice); }));
  const PrinterChoiceAnswer expected{"Eve_Office", "A5", "manual",
                                     static_cast<int>(TDuplexOption::doDuplexShortEdge)};
  EXPECT_EQ(choice.get(), std::optional<PrinterChoiceAnswer>(expected));
}

TEST_F(PrinterChoiceTest, CancelEscapeTheCloseBoxAndTheShellEndingAnswerNone) {
  using Close = std::function<void(PrinterChoice*)>;
  const std::vector<std::pair<const char*, Close>> ways = {
      {"Cancel", [](PrinterChoice* w) { w->findChild<QPushButton*>("btnCancel")->click(); }},
      {"Escape", [](PrinterChoice* w) { QTest::keyClick(w, Qt::Key_Escape); }},
      {"close box", [](PrinterChoice* w) { w->close(); }},
  };
  // All three ways run against the same desktop, so a cancelled question must also leave it able
  // to ask again.
  for (const auto& [name, close] : ways) {
    SCOPED_TRACE(name);
    auto choice = Choose("doc.pdf");
    PrinterChoice* window = Window();
    ASSERT_NE(window, nullptr);
    close(window);
    ASSERT_TRUE(QtWaitFor([&] { return Ready(choice); }));
    EXPECT_EQ(choice.get(), std::nullopt);
    EXPECT_TRUE(QtWaitFor([] { return VisibleTopLevel<PrinterChoice>() == nullptr; }));
  }
  auto open = Choose("doc.pdf");
  ASSERT_NE(Window(), nullptr);
  // Ending the shell under an open question has to release the asking thread with the same empty
  // answer as a cancellation.
  desktop.Close();
  ASSERT_TRUE(QtWaitFor([&] { return Ready(open); }));
  EXPECT_EQ(open.get(), std::nullopt);
}

}  // namespace
}  // namespace velm
