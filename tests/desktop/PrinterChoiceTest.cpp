// The printer selection window of the Qt desktop against the virtual printers of the private print server:
// the list is the server's, the default comes selected, and the choice (or the cancellation) reaches the
// printing thread that asked.
#include <gtest/gtest.h>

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

class PrinterChoiceTest : public ::testing::Test {
 protected:
  // Asks on a thread of its own, as a print job's thread does.
  std::future<std::optional<std::string>> Choose(const std::string& title) {
    return std::async(std::launch::async, [this, title] { return desktop.ChoosePrinter(title); });
  }
  static bool Ready(std::future<std::optional<std::string>>& f) {
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  PrinterChoice* Window() {
    PrinterChoice* window = nullptr;
    QtWaitFor([&] { return (window = VisibleTopLevel<PrinterChoice>()) != nullptr; });
    return window;
  }

  QtDesktop desktop;
};

TEST_F(PrinterChoiceTest, ListsTheServersPrintersWithTheDefaultSelectedAndAnswersTheChosenOne) {
  const auto snapshot = ThePrintServer().TakeSnapshot(TSnapshotDetail::Names);
  ASSERT_GE(snapshot->Names().size(), 2u);
  const std::string defaultPrinter = ThePrintServer().DefaultPrinterName();
  ASSERT_EQ(defaultPrinter, "Eve_Pdf");

  auto choice = Choose("<i>report</i>.pdf");
  PrinterChoice* window = Window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->findChild<QLabel*>("lblDocument")->text(),
            "Choose the printer for \"<i>report</i>.pdf\":");
  auto* list = window->findChild<QListWidget*>("lstPrinters");
  ASSERT_EQ(static_cast<std::size_t>(list->count()), snapshot->Names().size());
  for (int row = 0; row < list->count(); ++row)
    EXPECT_EQ(list->item(row)->data(Qt::UserRole).toString().toStdString(), snapshot->Names()[row]);
  ASSERT_NE(list->currentItem(), nullptr);
  EXPECT_EQ(list->currentItem()->text(), "Eve_Pdf (default)");
  test::Screenshot(window, "printer-choice");
  EXPECT_FALSE(Ready(choice));

  const auto raw = list->findItems("Raw_Capture", Qt::MatchExactly);
  ASSERT_EQ(raw.size(), 1);
  list->setCurrentItem(raw.front());
  QTest::mouseClick(window->findChild<QPushButton*>("btnOk"), Qt::LeftButton);
  ASSERT_TRUE(QtWaitFor([&] { return Ready(choice); }));
  EXPECT_EQ(choice.get(), std::optional<std::string>("Raw_Capture"));
  EXPECT_TRUE(QtWaitFor([] { return VisibleTopLevel<PrinterChoice>() == nullptr; }));

  // Enter takes the default as it comes.
  choice = Choose("second.pdf");
  ASSERT_NE(window = Window(), nullptr);
  QTest::keyClick(window->findChild<QListWidget*>("lstPrinters"), Qt::Key_Return);
  ASSERT_TRUE(QtWaitFor([&] { return Ready(choice); }));
  EXPECT_EQ(choice.get(), std::optional<std::string>("Eve_Pdf"));
}

TEST_F(PrinterChoiceTest, CancelEscapeTheCloseBoxAndTheShellEndingAnswerNone) {
  using Close = std::function<void(PrinterChoice*)>;
  const std::vector<std::pair<const char*, Close>> ways = {
      {"Cancel", [](PrinterChoice* w) { w->findChild<QPushButton*>("btnCancel")->click(); }},
      {"Escape", [](PrinterChoice* w) { QTest::keyClick(w, Qt::Key_Escape); }},
      {"close box", [](PrinterChoice* w) { w->close(); }},
  };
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
  desktop.Close();
  ASSERT_TRUE(QtWaitFor([&] { return Ready(open); }));
  EXPECT_EQ(open.get(), std::nullopt);
}

}  // namespace
}  // namespace velm
