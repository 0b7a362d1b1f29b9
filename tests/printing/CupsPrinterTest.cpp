// The CUPS printer device against the private print server of scripts/test-printers: Eve_Pdf (the
// default, PDF in, Letter default, one-sided), Eve_Office (A4 default, six trays, two-sided, 300 dpi) and
// Raw_Capture (a raw queue without sizes whose bytes land in capture files); Eve_Label (4x6 and A6 labels
// and a custom range of 1x1 to 4.25x12 in).
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "printing/HarPrinters.h"
#include "documents/render/PrinterCanvas.h"
#include "printing/PrinterErrorText.h"
#include "printing/PrinterTestSupport.h"
#include "printing/cups/CupsPrinters.h"

namespace velm {
namespace {

using test::ErrorOf;

std::vector<std::string> Names(const std::vector<TNamedId>& list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.Name);
  return names;
}

class CupsPrinterTest : public ::testing::Test {
 protected:
  test::ScopedDataDir data;  // the canvas spools its PDF under the data directory
  std::unique_ptr<TPrinter> printer = NewCupsPrinter();
};

TEST_F(CupsPrinterTest, ListsTheDefaultPrinterFirst) {
  const auto& printers = printer->Printers();
  ASSERT_GE(printers.size(), 3u);
  // The server lists queues by name; its default, Eve_Pdf, comes first all the same.
  EXPECT_EQ(printers[0], "Eve_Pdf");
  for (const char* name : {"Eve_Office", "Raw_Capture"})
    EXPECT_NE(std::find(printers.begin(), printers.end(), name), printers.end()) << name;
  EXPECT_EQ(printer->PrinterIndex(), 0);
  EXPECT_EQ(printer->PrinterName(), "Eve_Pdf");
}

// Restores an environment variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    had_ = std::getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, previous_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

TEST_F(CupsPrinterTest, TheUsersDefaultPrinterComesFirstAsForLp) {
  {
    // The user's lpoptions choose another default than the server's.
    test::TempDir home;
    std::filesystem::create_directories(home.Path() / ".cups");
    test::WriteFileText(home.Path() / ".cups" / "lpoptions",
                        "Dest Eve_Pdf sides=one-sided\nDefault Eve_Office/draft\n");
    ScopedEnv homeEnv("HOME", home.Path().string());
    EXPECT_EQ(NewCupsPrinter()->Printers().at(0), "Eve_Office");
    // LPDEST comes before lpoptions; its letter case does not matter.
    ScopedEnv lpdest("LPDEST", "raw_capture");
    EXPECT_EQ(NewCupsPrinter()->Printers().at(0), "Raw_Capture");
  }
  {
    ScopedEnv printer("PRINTER", "lp");  // "lp" names no printer: the server's default
    EXPECT_EQ(NewCupsPrinter()->Printers().at(0), "Eve_Pdf");
  }
}

TEST_F(CupsPrinterTest, ReadsPapersTraysAndRectanglesOfAnEverywherePrinter) {
  printer->SelectPrinter("eve_office");  // names match ignoring case
  EXPECT_EQ(printer->PrinterName(), "Eve_Office");
  TPaperSize& papers = printer->PaperSize();
  EXPECT_EQ(Names(papers.PaperNames()),
            (std::vector<std::string>{"4x6", "A3", "A4", "A5", "EnvDL", "Legal", "Letter"}));
  EXPECT_FALSE(papers.FallbackPapersUsed());
  EXPECT_EQ(papers.DefaultPaperName(), "A4");
  EXPECT_EQ(papers.PaperName(), "A4");
  EXPECT_EQ(printer->XDPI(), 300);
  EXPECT_EQ(printer->YDPI(), 300);

  // 210 x 297 mm at 300 dpi with 4.23 mm margins: 2480 x 3508 pixels, 50 pixels in from each edge.
  const TPaperArea a4 = papers.PaperArea("A4");
  EXPECT_EQ(a4.PaperBounds, (TRect{0, 0, 2480, 3508}));
  EXPECT_EQ(a4.PrintableBounds, (TRect{50, 50, 2430, 3458}));
  EXPECT_EQ(printer->PageWidth(), 2380);
  EXPECT_EQ(printer->PageHeight(), 3408);
  // The borderless 4 x 6 in card: 1200 x 1800 pixels, all printable.
  EXPECT_EQ(papers.PaperArea("4x6").PrintableBounds, (TRect{0, 0, 1200, 1800}));

  printer->SetOrientation(TPrinterOrientation::poLandscape);
  EXPECT_EQ(papers.PaperArea("A4").PaperBounds, (TRect{0, 0, 3508, 2480}));
  EXPECT_EQ(printer->PageWidth(), 3408);
  printer->SetOrientation(TPrinterOrientation::poPortrait);

  papers.SetPaperName("letter");
  EXPECT_EQ(papers.PaperName(), "Letter");
  EXPECT_EQ(ErrorOf([&] { papers.SetPaperName("A6"); }), "Paper \"A6\" not supported!");

  EXPECT_EQ(Names(printer->Bins()),
            (std::vector<std::string>{"auto", "main", "tray-1", "tray-2", "manual", "by-pass-tray"}));
  EXPECT_EQ(printer->DefaultBinName(), "tray-1");
  printer->SetBinName("TRAY-2");
  EXPECT_EQ(printer->BinName(), "tray-2");
  EXPECT_EQ(printer->DefaultDuplex(), TDuplexOption::doSimplex);
  printer->SetDuplex(TDuplexOption::doDuplexShortEdge);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doDuplexShortEdge);
  printer->SetDuplex(TDuplexOption::doDefault);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doSimplex);

  printer->SetCopies(0);
  EXPECT_EQ(printer->Copies(), 1);
  printer->SetCopies(4);
  EXPECT_EQ(printer->Copies(), 4);
  EXPECT_TRUE(printer->CanRenderCopies());
  EXPECT_TRUE(printer->CanPrint());
  EXPECT_EQ(printer->PrinterType(), TPrinterType::ptLocal);
  EXPECT_EQ(printer->PrinterState(), TPrinterState::psReady);
  const auto& fonts = printer->Fonts();  // fontconfig's families, sorted, each once
  EXPECT_FALSE(fonts.empty());
  EXPECT_TRUE(std::is_sorted(fonts.begin(), fonts.end()));
  EXPECT_EQ(std::adjacent_find(fonts.begin(), fonts.end()), fonts.end());

  // Selecting another printer and coming back starts again from the printer's defaults.
  printer->SelectPrinter("Eve_Pdf");
  EXPECT_EQ(printer->PaperSize().PaperName(), "Letter");
  EXPECT_EQ(printer->XDPI(), 600);
  printer->SelectPrinter("Eve_Office");
  EXPECT_EQ(printer->PaperSize().PaperName(), "A4");
  EXPECT_EQ(printer->BinName(), "tray-1");
  EXPECT_EQ(printer->Copies(), 1);
}

TEST_F(CupsPrinterTest, ReverseOrientationsAreStoredTurnedAndTwoSidedFollowsTheOrientation) {
  printer->SelectPrinter("Eve_Office");
  printer->SetOrientation(TPrinterOrientation::poReverseLandscape);
  EXPECT_EQ(printer->Orientation(), TPrinterOrientation::poPortrait);
  printer->SetOrientation(TPrinterOrientation::poReversePortrait);
  EXPECT_EQ(printer->Orientation(), TPrinterOrientation::poLandscape);
  // In landscape the page's long edge is the sheet's short edge: the setting reads back the same in
  // landscape and turned in portrait.
  printer->SetDuplex(TDuplexOption::doDuplexLongEdge);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doDuplexLongEdge);
  printer->SetOrientation(TPrinterOrientation::poPortrait);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doDuplexShortEdge);
  printer->SetDuplex(TDuplexOption::doDuplexLongEdge);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doDuplexLongEdge);
  printer->SetOrientation(TPrinterOrientation::poLandscape);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doDuplexShortEdge);
  printer->SetDuplex(TDuplexOption::doSimplex);
  EXPECT_EQ(printer->Duplex(), TDuplexOption::doSimplex);
}

TEST_F(CupsPrinterTest, APrinterWithoutSizesOffersTheFallbackPapers) {
  printer->SelectPrinter("Raw_Capture");
  TPaperSize& papers = printer->PaperSize();
  EXPECT_EQ(Names(papers.PaperNames()), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_TRUE(papers.FallbackPapersUsed());
  EXPECT_EQ(papers.PaperName(), "Letter");
  EXPECT_EQ(papers.DefaultPaperName(), "Letter");
  EXPECT_TRUE(printer->Bins().empty());
  EXPECT_EQ(printer->DefaultBinName(), "");
  // No resolution reported: drawn at 300 dpi; Letter is 8.5 x 11 in.
  EXPECT_EQ(papers.PaperArea("Letter").PaperBounds, (TRect{0, 0, 2550, 3300}));
}

TEST_F(CupsPrinterTest, UnknownAndVanishedPrintersFailClearly) {
  EXPECT_EQ(ErrorOf([&] { printer->SelectPrinter("No_Such_Printer"); }),
            "Printer \"No_Such_Printer\" doesn't exist.");
  EXPECT_EQ(printer->PrinterName(), "Eve_Pdf");

  const std::string name = test::UniqueTitle("Vanishing");
  ASSERT_EQ(test::Lpadmin({"-p", name, "-E", "-v", "file:///dev/null", "-m", "raw"}).exitCode, 0);
  auto device = NewCupsPrinter();
  device->SelectPrinter(name);
  EXPECT_EQ(device->PrinterName(), name);
  ASSERT_EQ(test::Lpadmin({"-x", name}).exitCode, 0);

  // Rendered: the document is made, the submission fails.
  device->BeginDoc();
  device->Canvas().TextOut(10, 10, "lost");
  EXPECT_EQ(ErrorOf([&] { device->EndDoc(); }), "Printer \"" + name + "\" doesn't exist.");
  EXPECT_FALSE(device->Printing());
  // Raw: the document does not start.
  device->SetRawMode(true);
  EXPECT_EQ(ErrorOf([&] { device->BeginDoc(); }), "Printer \"" + name + "\" doesn't exist.");
  EXPECT_FALSE(device->Printing());
  EXPECT_EQ(ErrorOf([&] { device->PrinterState(); }).rfind("GetPrinterState failed : ", 0), 0u);
  // The device still serves the printers that exist.
  device->SetRawMode(false);
  // The selected printer is gone: after a refresh the default printer is the selected one.
  device->Refresh();
  EXPECT_EQ(device->PrinterName(), "Eve_Pdf");
  device->SelectPrinter("Eve_Office");
  EXPECT_EQ(device->PaperSize().PaperName(), "A4");
}

TEST_F(CupsPrinterTest, APrintServerThatDoesNotAnswerFailsClearly) {
  // libcups keeps the server per thread: a thread of its own points at a socket nobody listens on.
  std::string error;
  std::thread([&] {
    cupsSetServer("/nonexistent/velm-cups.sock");
    auto device = NewCupsPrinter();
    error = ErrorOf([&] { device->Printers(); });
    cupsSetServer(nullptr);
  }).join();
  EXPECT_EQ(error, "The print server is not reachable at /nonexistent/velm-cups.sock") << error;
  // The connection of this thread is not disturbed.
  EXPECT_FALSE(printer->Printers().empty());
}

TEST_F(CupsPrinterTest, RawDocumentsArriveUnchanged) {
  // Every byte value, then random bytes: nothing may be translated or dropped.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(random() & 0xff);

  printer->SelectPrinter("Raw_Capture");
  printer->SetRawMode(true);
  printer->DataType = "RAW";
  printer->Title = test::UniqueTitle("raw");
  printer->BeginDoc();
  std::size_t offset = 0;
  for (std::size_t chunk : {std::size_t(1), std::size_t(100000), bytes.size() - 100001}) {
    std::size_t written = 0;
    ASSERT_TRUE(printer->Write(bytes.data() + offset, chunk, written));
    EXPECT_EQ(written, chunk);
    offset += chunk;
  }
  const int jobId = printer->EndDoc();
  EXPECT_GT(jobId, 0);
  EXPECT_EQ(test::WaitForJob(jobId), IPP_JSTATE_COMPLETED);
  EXPECT_FALSE(test::WaitForCapture(bytes).empty()) << "no capture file holds the document's bytes";

  // XPS_PASS is passed through the same way; other data types are refused before anything is sent.
  printer->DataType = "XPS_PASS";
  printer->BeginDoc();
  std::size_t written = 0;
  ASSERT_TRUE(printer->Write("XPS pass", 8, written));
  const int passJob = printer->EndDoc();
  EXPECT_EQ(test::WaitForJob(passJob), IPP_JSTATE_COMPLETED);
  printer->DataType = "NT EMF 1.008";
  EXPECT_EQ(ErrorOf([&] { printer->BeginDoc(); }),
            "The data type \"NT EMF 1.008\" is not supported for raw documents");
}

TEST_F(CupsPrinterTest, AbortedRawDocumentsAreCancelled) {
  printer->SelectPrinter("Raw_Capture");
  printer->SetRawMode(true);
  printer->BeginDoc();
  std::size_t written = 0;
  ASSERT_TRUE(printer->Write("never printed", 13, written));
  EXPECT_EQ(printer->Abort(), 0);
  EXPECT_FALSE(printer->Printing());
  std::size_t ignored = 0;
  EXPECT_EQ(ErrorOf([&] { printer->Write("x", 1, ignored); }), "Printer is not printing");
}

TEST_F(CupsPrinterTest, ARenderedPageArrivesAsAPdfOfTheSelectedPaper) {
  printer->SelectPrinter("Eve_Pdf");  // Letter by default
  printer->PaperSize().SetPaperName("A4");
  printer->SetCopies(2);
  printer->Title = test::UniqueTitle("rendered");
  printer->BeginDoc();
  printer->Canvas().Font().Size = 14;
  printer->Canvas().TextOut(100, 100, "Rendered on the canvas");
  const int jobId = printer->EndDoc();
  EXPECT_GT(jobId, 0);
  EXPECT_EQ(test::WaitForJob(jobId), IPP_JSTATE_COMPLETED);

  const auto kept = test::WaitForKeptDocument("pdf", printer->Title, ".pdf");
  ASSERT_FALSE(kept.empty());
  const test::RunResult info = test::RunProgram("/usr/bin/pdfinfo", {kept.string()});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("Pages:           1"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("(A4)"), std::string::npos) << info.out;
  const test::RunResult text = test::RunProgram("/usr/bin/pdftotext", {kept.string(), "-"});
  EXPECT_NE(text.out.find("Rendered on the canvas"), std::string::npos) << text.out;
  const std::string ticket = test::ReadFileText(kept.string() + ".ticket");
  EXPECT_NE(ticket.find("x-dimension=21000 y-dimension=29700"), std::string::npos) << ticket;
  // The printer makes the copies of a rendered document.
  EXPECT_NE(ticket.find("IPP_COPIES=2\n"), std::string::npos) << ticket;
}

TEST_F(CupsPrinterTest, TrayAndTwoSidedPrintingReachThePrinter) {
  printer->SelectPrinter("Eve_Office");
  printer->PaperSize().SetPaperName("Letter");
  printer->SetBinName("tray-2");
  printer->SetDuplex(TDuplexOption::doDuplexLongEdge);
  printer->Title = test::UniqueTitle("office");
  printer->BeginDoc();
  printer->Canvas().TextOut(0, 0, "front");
  printer->NewPage();
  printer->Canvas().TextOut(0, 0, "back");
  const int jobId = printer->EndDoc();
  EXPECT_EQ(test::WaitForJob(jobId, std::chrono::seconds(60)), IPP_JSTATE_COMPLETED);

  // This printer takes raster only: the server converted the PDF, the job ticket tells what it asked for.
  const auto kept = test::WaitForKeptDocument("office", printer->Title, ".urf");
  ASSERT_FALSE(kept.empty());
  const std::string ticket = test::ReadFileText(kept.string() + ".ticket");
  EXPECT_NE(ticket.find("media-source=tray-2"), std::string::npos) << ticket;
  EXPECT_NE(ticket.find("x-dimension=21590 y-dimension=27940"), std::string::npos) << ticket;
  EXPECT_NE(ticket.find("IPP_SIDES=two-sided-long-edge"), std::string::npos) << ticket;
}

TEST_F(CupsPrinterTest, ACustomSizeInThePrintersRangeIsTheJobsPageSize) {
  printer->SelectPrinter("Eve_Label");
  TPaperSize& papers = printer->PaperSize();
  // Sizes the printer cannot take are refused and leave the paper as it was.
  for (const char* text : {"Custom.5x6in", "Custom.2x13in", "Custom.0.5x1in", "Custom.0x0"})
    EXPECT_EQ(ErrorOf([&] { papers.SetCustomPaper(text); }),
              std::string("Paper \"") + text + "\" not supported!");
  EXPECT_EQ(ErrorOf([&] { papers.SetCustomPaper("Custom.4x6pt"); }), "Invalid custom paper format");
  EXPECT_EQ(papers.PaperName(), "4x6");

  papers.SetCustomPaper("Custom.10x15cm");
  EXPECT_EQ(papers.PaperName(), "Custom.10x15cm");
  // 100 x 150 mm at 300 dpi without margins: 1181 x 1772 pixels, all printable.
  EXPECT_EQ(papers.PaperArea("custom.10x15CM"), (TPaperArea{{0, 0, 1181, 1772}, {0, 0, 1181, 1772}}));
  EXPECT_EQ(printer->PageWidth(), 1181);
  EXPECT_EQ(printer->PageHeight(), 1772);
  printer->SetOrientation(TPrinterOrientation::poLandscape);
  EXPECT_EQ(printer->PageWidth(), 1772);
  printer->SetOrientation(TPrinterOrientation::poPortrait);

  // The canvas draws on a page of that size...
  test::TempDir out;
  printer->FileName = (out.Path() / "label.pdf").string();
  printer->BeginDoc();
  printer->Canvas().TextOut(10, 10, "label");
  printer->EndDoc();
  const test::RunResult info = test::RunProgram("/usr/bin/pdfinfo", {printer->FileName});
  // (The canvas page is whole device pixels: within a pixel of 283.46 x 425.20 pt.)
  std::smatch page;
  ASSERT_TRUE(std::regex_search(info.out, page, std::regex(R"(Page size: +([0-9.]+) x ([0-9.]+) pts)")))
      << info.out;
  EXPECT_NEAR(std::stod(page[1]), 283.46, 0.25) << info.out;
  EXPECT_NEAR(std::stod(page[2]), 425.20, 0.25) << info.out;
  // ...and the printer is asked for it (the print server passes the size on in points, to 0.2 mm).
  printer->FileName.clear();
  printer->Title = test::UniqueTitle("label");
  printer->BeginDoc();
  printer->Canvas().TextOut(10, 10, "label");
  const int jobId = printer->EndDoc();
  EXPECT_EQ(test::WaitForJob(jobId, std::chrono::seconds(60)), IPP_JSTATE_COMPLETED);
  const auto kept = test::WaitForKeptDocument("label", printer->Title, ".urf");
  ASSERT_FALSE(kept.empty());
  const std::string ticket = test::ReadFileText(kept.string() + ".ticket");
  std::smatch size;
  ASSERT_TRUE(std::regex_search(
      ticket, size, std::regex(R"(IPP_MEDIA_COL=\{media-size=\{x-dimension=(\d+) y-dimension=(\d+)\})")))
      << ticket;
  EXPECT_NEAR(std::stoi(size[1]), 10000, 20) << ticket;
  EXPECT_NEAR(std::stoi(size[2]), 15000, 20) << ticket;

  // Another paper, or another printer, ends the custom size.
  papers.SetPaperName("A6");
  EXPECT_EQ(papers.PaperName(), "A6");
  papers.SetCustomPaper("Custom.2x3in");
  printer->SelectPrinter("Eve_Office");
  EXPECT_EQ(printer->PaperSize().PaperName(), "A4");
}

TEST_F(CupsPrinterTest, APrinterWithoutACustomRangeTakesOnlyTheSizesOfItsPapers) {
  printer->SelectPrinter("Eve_Office");
  TPaperSize& papers = printer->PaperSize();
  EXPECT_EQ(ErrorOf([&] { papers.SetCustomPaper("Custom.100x150mm"); }),
            "Paper \"Custom.100x150mm\" not supported!");
  // 4 x 6 in is the card the printer has: its size and margins (borderless).
  papers.SetCustomPaper("Custom.4x6");
  EXPECT_EQ(papers.PaperName(), "Custom.4x6");
  EXPECT_EQ(papers.PaperArea("Custom.4x6").PrintableBounds, (TRect{0, 0, 1200, 1800}));
  // Without any sizes of its own the printer takes none.
  printer->SelectPrinter("Raw_Capture");
  EXPECT_EQ(ErrorOf([&] { printer->PaperSize().SetCustomPaper("Custom.4x6in"); }),
            "Paper \"Custom.4x6in\" not supported!");
  EXPECT_EQ(printer->PaperSize().PaperName(), "Letter");
}

}  // namespace
}  // namespace velm
