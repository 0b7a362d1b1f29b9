// PDF files of client print jobs end to end: a ZIP job through the dispatcher to the private print
// server's Eve_Pdf queue, which keeps the PDF it receives; what arrives is read back with poppler.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "common/Base64.h"
#include "jobs/JobTestSupport.h"
#include "printers/PrintJobsWatcher.h"
#include "documents/render/FileWPDF.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterTestSupport.h"
#include "protocol/MessageTypes.h"
#include "protocol/Services.h"
#include "runtime/Desktop.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

// One CA for the whole program: RSA key generation is the slow part.
const json kParsingOk = {{"result", "Parsing OK. Starting printing"}};

class PdfJobs : public JobDispatchTest {
 protected:

  std::string Pdf(const std::string& name, const std::vector<std::pair<double, double>>& sizes) {
    return ReadFileText(MakeMarkedPdf(dir_.Path() / name, sizes));
  }

};

TEST_F(PdfJobs, TwoPdfsOfAZipJobArriveWithTheirPagesInRangeOrder) {
  const std::string a = UniqueTitle("pdfa"), b = UniqueTitle("pdfb");
  const json files = json::array({
      {{"file_name", a + ".pdf"}, {"copies", 1}, {"file_type", 5}, {"sizing", 1}, {"auto_rotate", true}},
      {{"file_name", b + ".pdf"}, {"copies", 1}, {"file_type", 5}, {"range", "3,1"}},
  });
  const std::string zip = MakeZip({{"metadata.json", files.dump()},
                                   {a + ".pdf", Pdf("a.pdf", {{595, 842}, {842, 595}})},
                                   {b + ".pdf", Pdf("b.pdf", {{612, 792}, {612, 792}, {612, 792}})}});
  const auto replies = Send(JobPayload(zip, kEvePdf), "pdf00001");
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty()) << json(replies).dump();
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_EQ(results.back(), kDone);
  EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();

  struct Expected {
    std::string title;
    std::vector<std::string> pages;
  } expected[] = {{a, {"Page 1", "Page 2"}}, {b, {"Page 3", "Page 1"}}};
  for (const Expected& e : expected) {
    const fs::path kept = WaitForKeptDocument("pdf", e.title, ".pdf");
    ASSERT_FALSE(kept.empty()) << e.title;
    const RunResult info = RunProgram("/usr/bin/pdfinfo", {kept.string()});
    EXPECT_NE(info.out.find("Pages:           " + std::to_string(e.pages.size())), std::string::npos)
        << info.out;
    // The printer delivers face up: the print server hands it the pages last first, so that the stack
    // comes out in printing order.
    EXPECT_NE(ReadFileText(kept.string() + ".ticket").find("IPP_OUTPUT_BIN=face-up"), std::string::npos);
    std::vector<std::string> arriving(e.pages.rbegin(), e.pages.rend());
    PrintedPdf out(kept);
    ASSERT_EQ(out.Pages(), int(e.pages.size()));
    for (int i = 0; i < out.Pages(); ++i) {
      // Eve_Pdf prints on Letter paper, whatever the size of the document's pages.
      EXPECT_EQ(out.Size(i), std::make_pair(612.0, 792.0)) << e.title << " " << i;
      EXPECT_NE(out.Text(i).find(arriving[i]), std::string::npos) << e.title << ": " << out.Text(i);
    }
  }
}

TEST_F(PdfJobs, ACorruptedPdfCancelsTheJobWithThePdfErrorText) {
  const std::string name = UniqueTitle("broken") + ".pdf";
  const std::string whole = Pdf("whole.pdf", {{612, 792}});
  const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", 5}}});
  const std::string zip =
      MakeZip({{"metadata.json", files.dump()}, {name, whole.substr(0, whole.size() / 3)}});
  const auto replies = Send(JobPayload(zip, kEvePdf), "pdf00002");
  EXPECT_EQ(Errors(replies),
            std::vector<std::string>{"Job cancelled: File is not a PDF document or is corrupted"});
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back()["description"], "Job cancelled: File is not a PDF document or is corrupted");
}

TEST_F(PdfJobs, AJobWhoseMediaThePrinterRefusesEndsWithThePrintersReasonNotDone) {
  // Eve_Refuses sends the office sizes of its driver to a label printer, which refuses them; the print
  // server then cancels the job. That is a failure, not "ClientPrintJob done".
  const std::string name = UniqueTitle("refused") + ".pdf";
  const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", 5}}});
  const std::string zip = MakeZip({{"metadata.json", files.dump()}, {name, Pdf("a4.pdf", {{595, 842}})}});
  const auto replies = Send(JobPayload(zip, {{"type", 1}, {"name", "Eve_Refuses"}}), "pdf00009");
  const auto results = Results(replies);
  ASSERT_GE(results.size(), 2u) << json(replies).dump();
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_NE(results.back(), kDone);
  EXPECT_EQ(results.back()["state-description"], "ERROR,DELETED") << json(replies).dump();
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Could not print " + name +
                                                      " on Eve_Refuses: Printer cannot print with "
                                                      "supplied options."});
  EXPECT_TRUE(replies.back().contains("last"));
}

TEST_F(PdfJobs, AnEncryptedPdfPrintsWithThePasswordSentEncrypted) {
  const fs::path plain = MakeMarkedPdf(dir_.Path() / "plain.pdf", {{612, 792}, {612, 792}});
  const std::string locked = ReadFileText(EncryptPdf(plain, dir_.Path() / "locked.pdf", "s3cret"));
  const std::string good = UniqueTitle("locked"), bad = UniqueTitle("wrong");
  const json files = json::array({
      {{"file_name", good + ".pdf"},
       {"copies", 1},
       {"file_type", 5},
       {"range", "2"},
       {"password", EncryptForSession("s3cret")}},
  });
  auto replies = Send(
      JobPayload(MakeZip({{"metadata.json", files.dump()}, {good + ".pdf", locked}}), kEvePdf), "pdf00003");
  EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
  const fs::path kept = WaitForKeptDocument("pdf", good, ".pdf");
  ASSERT_FALSE(kept.empty());
  PrintedPdf out(kept);
  ASSERT_EQ(out.Pages(), 1);
  EXPECT_NE(out.Text(0).find("Page 2"), std::string::npos) << out.Text(0);

  const json wrong = json::array({
      {{"file_name", bad + ".pdf"},
       {"copies", 1},
       {"file_type", 5},
       {"password", EncryptForSession("S3CRET")}},
  });
  replies = Send(JobPayload(MakeZip({{"metadata.json", wrong.dump()}, {bad + ".pdf", locked}}), kEvePdf),
                 "pdf00004");
  EXPECT_EQ(Errors(replies),
            std::vector<std::string>{"Job cancelled: Password required or invalid password"});
}

TEST_F(PdfJobs, ACustomPaperIsThePageSizeOfTheJobWhereThePrinterTakesIt) {
  // A label printer takes 100 x 150 mm; a size beyond its range prints on its default paper (4 x 6 in).
  const struct {
    std::string paper;
    int width, height;  // hundredths of a millimetre asked of the printer
  } cases[] = {{"Custom.100x150mm", 10000, 15000}, {"Custom.5x20in", 10160, 15240}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string title = UniqueTitle("label");
    const json files = json::array({{{"file_name", title + ".pdf"}, {"copies", 1}, {"file_type", 5}}});
    const json label = {{"type", 1}, {"name", "Eve_Label"}, {"paper", c.paper}};
    const auto replies = Send(
        JobPayload(MakeZip({{"metadata.json", files.dump()}, {title + ".pdf", Pdf("l.pdf", {{300, 420}})}}),
                   label),
        "label00" + std::to_string(++n));
    EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
    ASSERT_FALSE(Results(replies).empty());
    EXPECT_EQ(Results(replies).back(), kDone);
    // The printer takes raster: the job's ticket tells the size it was asked for (the print server passes
    // a custom size on in whole points, to 0.2 mm).
    const fs::path kept = WaitForKeptDocument("label", title, ".urf");
    ASSERT_FALSE(kept.empty()) << c.paper;
    const std::string ticket = ReadFileText(kept.string() + ".ticket");
    std::smatch size;
    ASSERT_TRUE(std::regex_search(
        ticket, size, std::regex(R"(IPP_MEDIA_COL=\{media-size=\{x-dimension=(\d+) y-dimension=(\d+)\})")))
        << ticket;
    EXPECT_NEAR(std::stoi(size[1]), c.width, 20) << c.paper << "\n" << ticket;
    EXPECT_NEAR(std::stoi(size[2]), c.height, 20) << c.paper << "\n" << ticket;
  }
}

TEST_F(PdfJobs, ThePaperTrayAndTwoSidedPrintingChosenInThePrintDialogReachThePrinter) {
  const std::string title = UniqueTitle("chosen");
  const json files = json::array({{{"file_name", title + ".pdf"}, {"copies", 1}, {"file_type", 5}}});
  const std::string zip =
      MakeZip({{"metadata.json", files.dump()}, {title + ".pdf", Pdf("c.pdf", {{612, 792}})}});
  const json userSelected = {{"type", 5}};
  desktop_.choice = PrinterChoiceAnswer{"Eve_Pdf", "A4", "photo", 0};
  auto replies = Send(JobPayload(zip, userSelected), "chosen01");
  EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
  const fs::path kept = WaitForKeptDocument("pdf", title, ".pdf");
  ASSERT_FALSE(kept.empty());
  PrintedPdf out(kept);
  ASSERT_EQ(out.Pages(), 1);
  // Eve_Pdf's own paper is Letter: A4 comes from the dialog.
  EXPECT_NEAR(out.Size(0).first, 595.3, 0.5);
  EXPECT_NEAR(out.Size(0).second, 841.9, 0.5);
  EXPECT_NE(ReadFileText(kept.string() + ".ticket").find("media-source=photo"), std::string::npos)
      << ReadFileText(kept.string() + ".ticket");

  // Two-sided printing too, on the printer that offers it (a raster printer: the ticket tells the settings).
  const std::string office = UniqueTitle("chosen");
  const json officeFiles = json::array({{{"file_name", office + ".pdf"}, {"copies", 1}, {"file_type", 5}}});
  desktop_.choice = PrinterChoiceAnswer{"Eve_Office", "A5", "tray-2", int(TDuplexOption::doDuplexShortEdge)};
  replies = Send(JobPayload(MakeZip({{"metadata.json", officeFiles.dump()},
                                     {office + ".pdf", Pdf("o.pdf", {{612, 792}, {612, 792}})}}),
                            userSelected),
                 "chosen02");
  EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
  const fs::path officeKept = WaitForKeptDocument("office", office, ".urf");
  ASSERT_FALSE(officeKept.empty());
  const std::string ticket = ReadFileText(officeKept.string() + ".ticket");
  EXPECT_NE(ticket.find("x-dimension=14800 y-dimension=21000"), std::string::npos) << ticket;
  EXPECT_NE(ticket.find("media-source=tray-2"), std::string::npos) << ticket;
  EXPECT_NE(ticket.find("IPP_SIDES=two-sided-short-edge"), std::string::npos) << ticket;

  desktop_.choice.reset();
  replies = Send(JobPayload(zip, userSelected), "chosen03");
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Job cancelled: User has cancelled the operation."});
}

}  // namespace
}  // namespace velm
