// Text files of client print jobs end to end: a ZIP job through the dispatcher to the private print
// server's Eve_Pdf queue, which keeps the PDF it receives; what arrives is read with pdftotext.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "jobs/JobTestSupport.h"
#include "printers/PrintJobsWatcher.h"
#include "documents/render/FileWTXT.h"
#include "printing/PrinterTestSupport.h"
#include "printing/TextTestSupport.h"
#include "protocol/MessageTypes.h"
#include "protocol/Services.h"
#include "runtime/Desktop.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

const json kParsingOk = {{"result", "Parsing OK. Starting printing"}};

class TxtJobs : public JobDispatchTest {
 protected:
};

TEST_F(TxtJobs, FortyFiveLinesAtTwentyAPageArriveAsThreePages) {
  // The bottom margin that leaves room for twenty and a half lines of 12-point DejaVu Sans on the queue's
  // paper, from a layout on a device of the same queue.
  auto device = NewPrinterDevice();
  device->SelectPrinter("Eve_Pdf");
  WriteFileText(dir_.Path() / "probe.txt", "x\n");
  TJobFileTXTInfo probe;
  probe.Folder = dir_.Path().string() + "/";
  probe.FileName = "probe.txt";
  probe.FontName = "DejaVu Sans";
  probe.FontSize = 12;
  const double lineHeight = TFileWTXT(probe, *device).GetLineHeight();
  const double ydpi = device->YDPI();
  const double bottom = (device->PageHeight() - 0.5 * ydpi - 20.5 * lineHeight) / ydpi;
  ASSERT_GT(bottom, 0.1);

  const std::string title = UniqueTitle("text");
  const json files = json::array({{{"file_name", title + ".txt"},
                                   {"copies", 1},
                                   {"file_type", 6},
                                   {"font_name", "DejaVu Sans"},
                                   {"font_size", 12},
                                   {"margin_top", 0.5},
                                   {"margin_bottom", bottom}}});
  const auto replies = Send(
      JobPayload(MakeZip({{"metadata.json", files.dump()}, {title + ".txt", NumberedLines(45)}}), kEvePdf),
      "txt00001");
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty()) << json(replies).dump();
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_EQ(results.back(), kDone);
  EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();

  const fs::path kept = WaitForKeptDocument("pdf", title, ".pdf");
  ASSERT_FALSE(kept.empty());
  const RunResult info = RunProgram("/usr/bin/pdfinfo", {kept.string()});
  EXPECT_NE(info.out.find("Pages:           3"), std::string::npos) << info.out;
  // The queue delivers face up: the print server hands it the last page first.
  const std::vector<int> expected[] = {Range(41, 45), Range(21, 40), Range(1, 20)};
  for (int page = 1; page <= 3; ++page) {
    const RunResult text = RunProgram(
        "/usr/bin/pdftotext", {"-f", std::to_string(page), "-l", std::to_string(page), kept.string(), "-"});
    EXPECT_EQ(NumbersOn(text.out), expected[page - 1]) << page << ": " << text.out;
  }
}

TEST_F(TxtJobs, TextThatIsNotUtf8CancelsTheJob) {
  const std::string name = UniqueTitle("latin1") + ".txt";
  const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", 6}}});
  const auto replies =
      Send(JobPayload(MakeZip({{"metadata.json", files.dump()}, {name, "caf\xe9\n"}}), kEvePdf), "txt00002");
  const std::string expected = "Job cancelled: " + name + ": the file is not UTF-8 text";
  EXPECT_EQ(Errors(replies), std::vector<std::string>{expected});
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back()["description"], expected);
}

}  // namespace
}  // namespace velm
