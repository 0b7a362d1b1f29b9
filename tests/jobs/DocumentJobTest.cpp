// Office documents, generic files and file groups of client print jobs end to end: ZIP jobs through the
// dispatcher to the private print server's Eve_Pdf queue, which keeps what it receives; what arrives is
// read back with poppler (pdfinfo and pdftotext give the same).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "jobs/JobTestSupport.h"
#include "printers/PrintJobsWatcher.h"
#include "documents/FileGeneric.h"
#include "documents/render/FileGroup.h"
#include "documents/render/FileOffice.h"
#include "documents/render/FileWPDF.h"
#include "documents/render/FileWTXT.h"
#include "printing/OfficeTestSupport.h"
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

// The kept documents of Eve_Pdf whose names hold the fragment, once count of them have arrived (what came
// within the time-out otherwise), in name order.
std::vector<fs::path> WaitForKeptDocuments(const std::string& fragment, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::set<fs::path> found;
  while (std::chrono::steady_clock::now() < deadline) {
    found.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(TestPrintersDir() / "kept" / "pdf", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find(fragment) != std::string::npos && entry.path().extension() == ".pdf" &&
          fs::exists(entry.path().string() + ".ticket"))
        found.insert(entry.path());
    }
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {found.begin(), found.end()};
}

// The printed pages' texts in printing order (Eve_Pdf is handed the pages last first, see PdfJobTest).
std::vector<std::string> PrintedTexts(const fs::path& kept) {
  PrintedPdf out(kept);
  std::vector<std::string> texts;
  for (int i = out.Pages() - 1; i >= 0; --i) texts.push_back(out.Text(i));
  return texts;
}

class DocumentJobs : public JobDispatchTest {
 protected:
  std::vector<json> Send(const std::string& zip, const std::string& id) {
    return JobDispatchTest::Send(JobPayload(zip, kEvePdf), id, std::chrono::seconds(120));
  }
  std::string Pdf(const std::string& name, int pages) {
    return ReadFileText(
        MakeMarkedPdf(dir_.Path() / name, std::vector<std::pair<double, double>>(pages, {612, 792})));
  }
  void ExpectDone(const std::vector<json>& replies) {
    EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
    const auto results = Results(replies);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), kDone);
  }
  // The error of a job that was cancelled.
  std::string JobError(const std::string& zip, const std::string& id) {
    const auto errors = Errors(Send(zip, id));
    return errors.size() == 1 ? errors[0] : "errors: " + json(errors).dump();
  }
};

TEST_F(DocumentJobs, ADocxAndAnXlsxPrintTheirRangesWithTheirCopies) {
  if (!SuiteInstalled()) GTEST_SKIP() << "the office suite is not installed (scripts/install-deps)";
  const fs::path fodt = dir_.Path() / "letter.fodt", fods = dir_.Path() / "sheets.fods";
  WriteFileText(fodt, TextDocumentFodt({"Chapter one", "Chapter two", "Chapter three", "Chapter four"}));
  WriteFileText(fods, SpreadsheetFods({"Sheet one", "Sheet two", "Sheet three"}));
  const std::string docx = ReadFileText(SaveAs(fodt, "docx", dir_.Path()));
  const std::string xlsx = ReadFileText(SaveAs(fods, "xlsx", dir_.Path()));
  const fs::path fodp = dir_.Path() / "slides.fodp";
  WriteFileText(fodp, PresentationFodp({"Slide one", "Slide two"}));
  const std::string pptx = ReadFileText(SaveAs(fodp, "pptx", dir_.Path()));

  const std::string doc = UniqueTitle("doc"), xls = UniqueTitle("xls"), tail = UniqueTitle("tail"),
                    slides = UniqueTitle("slides");
  const json files = json::array({
      {{"file_name", doc + ".docx"}, {"copies", 2}, {"file_type", 3}, {"range", "4,2-3"}},
      {{"file_name", xls + ".xlsx"}, {"copies", 1}, {"file_type", 4}, {"from_page", 1}, {"to_page", 2}},
      // From page 2 to the end.
      {{"file_name", tail + ".xlsx"}, {"copies", 1}, {"file_type", 4}, {"from_page", 2}, {"to_page", 0}},
      // No kind given: an office document by its name, printed whole.
      {{"file_name", slides + ".pptx"}, {"copies", 1}},
  });
  ExpectDone(Send(MakeZip({{"metadata.json", files.dump()},
                           {doc + ".docx", docx},
                           {xls + ".xlsx", xlsx},
                           {tail + ".xlsx", xlsx},
                           {slides + ".pptx", pptx}}),
                  "office01"));

  struct Expected {
    std::string title;
    std::vector<std::string> pages;
  } expected[] = {{doc, {"Chapter four", "Chapter two", "Chapter three"}},
                  {xls, {"Sheet one", "Sheet two"}},
                  {tail, {"Sheet two", "Sheet three"}},
                  {slides, {"Slide one", "Slide two"}}};
  for (const Expected& e : expected) {
    const fs::path kept = WaitForKeptDocument("pdf", e.title, ".pdf");
    ASSERT_FALSE(kept.empty()) << e.title;
    const std::vector<std::string> texts = PrintedTexts(kept);
    ASSERT_EQ(texts.size(), e.pages.size()) << e.title;
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_NE(texts[i].find(e.pages[i]), std::string::npos) << e.title << " " << i << ": " << texts[i];
  }
  // One job for the document, the print server makes the copies.
  EXPECT_NE(ReadFileText(WaitForKeptDocument("pdf", doc, ".pdf").string() + ".ticket").find("IPP_COPIES=2"),
            std::string::npos);
}

TEST_F(DocumentJobs, OfficeDocumentsThatCannotPrintSayWhy) {
  // An encrypted package: the manifest lists encryption data for its content.
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
      "<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\" "
      "manifest:size=\"900\">"
      "<manifest:encryption-data manifest:checksum-type=\"SHA1/1K\" manifest:checksum=\"AAAA\">"
      "<manifest:algorithm manifest:algorithm-name=\"Blowfish CFB\" manifest:initialisation-vector=\"AAAA\"/>"
      "<manifest:key-derivation manifest:key-derivation-name=\"PBKDF2\" manifest:iteration-count=\"1024\" "
      "manifest:salt=\"AAAA\"/></manifest:encryption-data></manifest:file-entry></manifest:manifest>";
  const std::string locked = MakeZip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                      {"META-INF/manifest.xml", manifest},
                                      {"content.xml", std::string(900, '\x5a')}},
                                     true);
  const json protectedFile =
      json::array({{{"file_name", "locked.odt"}, {"copies", 1}, {"file_type", 3}, {"password", "xyz"}}});
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", protectedFile.dump()}, {"locked.odt", locked}}), "office02"),
            "Job cancelled: locked.odt: The document is protected by a password");

  if (!SuiteInstalled()) return;
  const fs::path fods = dir_.Path() / "sheets.fods";
  WriteFileText(fods, SpreadsheetFods({"Only sheet"}));
  const std::string xlsx = ReadFileText(SaveAs(fods, "xlsx", dir_.Path()));
  const json beyond =
      json::array({{{"file_name", "one.xlsx"}, {"copies", 1}, {"file_type", 4}, {"from_page", 2}}});
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", beyond.dump()}, {"one.xlsx", xlsx}}), "office03"),
            "Job cancelled: one.xlsx: Invalid Page Range");
}

TEST_F(DocumentJobs, AGenericFileGoesToThePrintServerAsOneJobPerCopy) {
  const std::string name = UniqueTitle("notes");
  const json files = json::array({{{"file_name", name + ".log"}, {"copies", 2}}});
  const auto replies = Send(
      MakeZip({{"metadata.json", files.dump()}, {name + ".log", "Generic line one\nGeneric line two\n"}}),
      "generic1");
  ExpectDone(replies);
  // Each job is watched under the id that the print server gave it.
  std::set<std::uint32_t> ids;
  for (const json& r : Results(replies))
    if (r.contains("state-description") && r["id"].is_number()) ids.insert(r["id"].get<std::uint32_t>());
  EXPECT_EQ(ids.size(), 2u) << json(replies).dump();
  // The print server recognised plain text and made a PDF of it for the printer (sent as it is, the
  // printer would have kept the text).
  const std::vector<fs::path> kept = WaitForKeptDocuments(name, 2);
  ASSERT_EQ(kept.size(), 2u);
  for (const fs::path& path : kept) {
    EXPECT_EQ(PrintedPdf(path).Pages(), 1);
    const std::string ticket = ReadFileText(path.string() + ".ticket");
    EXPECT_NE(ticket.find("CONTENT_TYPE=application/pdf"), std::string::npos) << ticket;
    EXPECT_EQ(ticket.find("IPP_COPIES=2"), std::string::npos) << ticket;
  }
}

TEST_F(DocumentJobs, AGroupPrintsItsRangeAcrossItsMembersAsOneDocument) {
  const std::string name = UniqueTitle("group");
  // A 3-page PDF and a text of 100 lines, which makes 2 pages at the device's 10 points without margins.
  std::string text;
  for (int line = 1; line <= 100; ++line) text += "Line " + std::to_string(line) + "\n";
  const json members = json::array(
      {{{"file_name", "three.pdf"}, {"file_type", 5}}, {{"file_name", "sub/two.txt"}, {"file_type", 6}}});
  const std::string group =
      MakeZip({{"metadata.json", members.dump()}, {"three.pdf", Pdf("a.pdf", 3)}, {"sub/two.txt", text}});
  const json files =
      json::array({{{"file_name", name + ".zip"}, {"copies", 1}, {"file_type", 7}, {"range", "2-4"}}});
  ExpectDone(Send(MakeZip({{"metadata.json", files.dump()}, {name + ".zip", group}}), "group001"));
  const fs::path kept = WaitForKeptDocument("pdf", name, ".pdf");
  ASSERT_FALSE(kept.empty());
  const std::vector<std::string> texts = PrintedTexts(kept);
  ASSERT_EQ(texts.size(), 3u);
  // Pages 2 and 3 of the PDF, then the text's first page.
  EXPECT_NE(texts[0].find("Page 2"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("Page 3"), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("Line 1\n"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[2].find("Line 100"), std::string::npos) << texts[2];

  // A range beyond the group's 5 pages fails before anything prints.
  const json beyond =
      json::array({{{"file_name", "g.zip"}, {"copies", 1}, {"file_type", 7}, {"range", "5-6"}}});
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", beyond.dump()}, {"g.zip", group}}), "group002"),
            "Job cancelled: g.zip: Invalid Page Range");
}

TEST_F(DocumentJobs, BrokenGroupsAreRefusedWithTheirTexts) {
  const std::string pdf = Pdf("one.pdf", 1);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;  // after "Job cancelled: "; "<dir>" stands for the member folder
  } cases[] = {
      {"no metadata", {{"one.pdf", pdf}}, "Corrupted File range. Metadata file missing"},
      {"not json", {{"metadata.json", "[{"}}, "Corrupted File range. Metadata corrupt"},
      {"no file type",
       {{"metadata.json", R"([{"file_name":"one.pdf"}])"}, {"one.pdf", pdf}},
       "Corrupted File range. Metadata corrupt"},
      {"missing member",
       {{"metadata.json", R"([{"file_name":"gone.pdf","file_type":5}])"}},
       "Corrupted file range. <dir>/gone.pdf not found"},
      {"member outside",
       {{"metadata.json", R"([{"file_name":"../g.zip","file_type":5}])"}},
       "Corrupted file range. <dir>/../g.zip not found"},
      {"unsupported kind",
       {{"metadata.json", R"([{"file_name":"one.pdf","file_type":3}])"}, {"one.pdf", pdf}},
       "Invalid File Range. File <dir>/one.pdf not supported"},
      {"entry outside",
       {{"metadata.json", R"([{"file_name":"one.pdf","file_type":5}])"}, {"../escape.pdf", pdf}},
       "Corrupted File range. The entry \"../escape.pdf\" leaves the group file folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "badgrp" + std::to_string(++n) + "x";
    const json files = json::array({{{"file_name", "g.zip"}, {"copies", 1}, {"file_type", 7}}});
    const auto replies = Send(MakeZip({{"metadata.json", files.dump()}, {"g.zip", MakeZip(c.entries)}}), id);
    const auto errors = Errors(replies);
    ASSERT_EQ(errors.size(), 1u) << c.name << json(replies).dump();
    std::string expected = "Job cancelled: " + c.error;
    // The member folder is inside the job folder, whose name is random: compare around it.
    const auto dir = expected.find("<dir>");
    if (dir != std::string::npos) {
      const std::string after = expected.substr(dir + 5);
      EXPECT_EQ(errors[0].substr(0, dir), expected.substr(0, dir)) << c.name;
      EXPECT_TRUE(errors[0].size() >= after.size() &&
                  errors[0].compare(errors[0].size() - after.size(), after.size(), after) == 0)
          << c.name << ": " << errors[0];
      EXPECT_NE(errors[0].find("/g_files/"), std::string::npos) << c.name << ": " << errors[0];
    } else {
      EXPECT_EQ(errors[0], expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace velm
