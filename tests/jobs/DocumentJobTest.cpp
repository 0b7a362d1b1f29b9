// Office documents, generic files and file groups of client print jobs end to end: ZIP jobs through the
// dispatcher to the private print server's Eve_Pdf queue, which keeps what it receives; what arrives is
// read back with poppler (pdfinfo and pdftotext give the same).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>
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
  // The steady clock keeps the 30 seconds independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::set<fs::path> found;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round lists the folder anew, so the result reflects one listing and not a sum of
    // several. A document that has gone since the last round no longer counts.
    found.clear();
    // With an error code the iterator starts at its end when the folder cannot be opened. A folder
    // that does not exist yet therefore counts as holding no documents, and the loop keeps waiting
    // instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(TestPrintersDir() / "kept" / "pdf", ec)) {
      const std::string name = entry.path().filename().string();
      // A document counts only once its companion exists: a.pdf needs a.pdf.ticket beside it.
      // Callers read the ticket straight after this returns, so a PDF alone is not enough.
      if (name.find(fragment) != std::string::npos && entry.path().extension() == ".pdf" &&
          fs::exists(entry.path().string() + ".ticket"))
        found.insert(entry.path());
    }
    // This is a lower bound: the wait ends at the first listing with enough documents, which may
    // hold more than count. Callers that need an exact number must check the size themselves.
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The set gives the name order. After the time-out this is whatever the last listing held,
  // possibly nothing.
  return {found.begin(), found.end()};
}

// The printed pages' texts in printing order (Eve_Pdf is handed the pages last first, see PdfJobTest).
std::vector<std::string> PrintedTexts(const fs::path& kept) {
  PrintedPdf out(kept);
  std::vector<std::string> texts;
  // Walks from the last page to the first: a kept file of three pages is read at indexes 2, 1, 0,
  // so texts[0] is the page that was printed first. A test on page order must go through this
  // function, not through PrintedPdf directly.
  for (int i = out.Pages() - 1; i >= 0; --i) texts.push_back(out.Text(i));
  return texts;
}

// Fixture for jobs whose payload is a ZIP with a metadata.json and the files it names. Its helpers
// send such a ZIP to Eve_Pdf and reduce the replies to "done" or to one error text; the printed
// pages are then looked up by a title that is part of the file name.
class DocumentJobs : public JobDispatchTest {
 protected:
  // This overload hides the base class's Send, so a test that needs other printer settings than
  // kEvePdf has to call JobDispatchTest::Send by its full name. The 120 seconds leave room for an
  // office conversion.
  std::vector<json> Send(const std::string& zip, const std::string& id) {
    return JobDispatchTest::Send(JobPayload(zip, kEvePdf), id, std::chrono::seconds(120));
  }
  // Returns the bytes of a PDF with the given number of equal pages, 612 x 792 points (US Letter),
  // for packing into a ZIP. The file in the test's folder is only a by-product, so its name need
  // not match the entry name in the archive.
  std::string Pdf(const std::string& name, int pages) {
    return ReadFileText(
        MakeMarkedPdf(dir_.Path() / name, std::vector<std::pair<double, double>>(pages, {612, 792})));
  }
  // Returns void because the ASSERT macros need it. A failed ASSERT here leaves only this helper,
  // so the calling test goes on to its own checks.
  void ExpectDone(const std::vector<json>& replies) {
    EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
    const auto results = Results(replies);
    ASSERT_FALSE(results.empty()) << json(replies).dump();
    // Only the last result must be kDone; earlier ones may report states on the way there.
    EXPECT_EQ(results.back(), kDone);
  }
  // The error of a job that was cancelled.
  std::string JobError(const std::string& zip, const std::string& id) {
    const auto errors = Errors(Send(zip, id));
    // Anything but exactly one error becomes a text such as "errors: []", which matches no
    // expected message. The comparison in the test then fails and shows what really came.
    return errors.size() == 1 ? errors[0] : "errors: " + json(errors).dump();
  }
};

TEST_F(DocumentJobs, ADocxAndAnXlsxPrintTheirRangesWithTheirCopies) {
  if (!SuiteInstalled()) GTEST_SKIP() << "the office suite is not installed (scripts/install-deps)";
  // The sources are flat XML documents written by the test; the suite itself converts them to
  // docx, xlsx and pptx, so no binary samples are needed.
  const fs::path fodt = dir_.Path() / "letter.fodt", fods = dir_.Path() / "sheets.fods";
  WriteFileText(fodt, TextDocumentFodt({"Chapter one", "Chapter two", "Chapter three", "Chapter four"}));
  WriteFileText(fods, SpreadsheetFods({"Sheet one", "Sheet two", "Sheet three"}));
  const std::string docx = ReadFileText(SaveAs(fodt, "docx", dir_.Path()));
  const std::string xlsx = ReadFileText(SaveAs(fods, "xlsx", dir_.Path()));
  const fs::path fodp = dir_.Path() / "slides.fodp";
  WriteFileText(fodp, PresentationFodp({"Slide one", "Slide two"}));
  const std::string pptx = ReadFileText(SaveAs(fodp, "pptx", dir_.Path()));

  // Unique titles keep these documents apart from others in the kept folder, since the lookup goes
  // by a part of the name.
  const std::string doc = UniqueTitle("doc"), xls = UniqueTitle("xls"), tail = UniqueTitle("tail"),
                    slides = UniqueTitle("slides");
  // Each entry chooses its pages in another way. The list "4,2-3" keeps its order, so page 4 of
  // the four prints first. The two xlsx entries carry the same bytes, so the difference between
  // sheets 1-2 and sheets 2-3 can come only from from_page and to_page.
  const json files = json::array({
      {{"file_name", doc + ".docx"}, {"copies", 2}, {"file_type", 3}, {"range", "4,2-3"}},
      {{"file_name", xls + ".xlsx"}, {"copies", 1}, {"file_type", 4}, {"from_page", 1}, {"to_page", 2}},
      // From page 2 to the end.
      {{"file_name", tail + ".xlsx"}, {"copies", 1}, {"file_type", 4}, {"from_page", 2}, {"to_page", 0}},
      // No kind given: an office document by its name, printed whole.
      {{"file_name", slides + ".pptx"}, {"copies", 1}},
  });
  // The entry names in the archive must equal the file_name values, because that is how the
  // metadata finds its files.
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
    // The sizes must agree before the loop below, which indexes both lists with the same i.
    ASSERT_EQ(texts.size(), e.pages.size()) << e.title;
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_NE(texts[i].find(e.pages[i]), std::string::npos) << e.title << " " << i << ": " << texts[i];
  }
  // One job for the document, the print server makes the copies.
  EXPECT_NE(ReadFileText(WaitForKeptDocument("pdf", doc, ".pdf").string() + ".ticket").find("IPP_COPIES=2"),
            std::string::npos);
}

// Where each word of a PDF's pages is drawn: its page (0-based) and top left corner in points, keyed by
// the word (as pdftotext -bbox lists them).
std::map<std::string, std::tuple<int, double, double>> WordPositions(const fs::path& pdf) {
  // The final "-" sends the listing to standard output. If it has no word tags the map is empty,
  // and callers notice that through count().
  const RunResult r = RunProgram("/usr/bin/pdftotext", {"-bbox", pdf.string(), "-"});
  std::map<std::string, std::tuple<int, double, double>> words;
  // Starts one below zero so that the first page tag makes it 0, the numbering that PrintedPdf
  // uses.
  int page = -1;
  std::size_t at = 0;
  // A plain scan from tag to tag is enough for this listing: page tags advance the counter and
  // word tags are recorded under the current page. The tag text leaves out the closing bracket.
  while ((at = r.out.find('<', at)) != std::string::npos) {
    const std::size_t end = r.out.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = r.out.substr(at, end - at);
    if (tag.rfind("<page ", 0) == 0) ++page;
    if (tag.rfind("<word ", 0) == 0) {
      const auto number = [&](const std::string& name) {
        // For xMin="8.5" the value begins at v + 4 + 2, behind the name, the equals sign and the
        // quote; stod stops at the closing quote. An absent attribute gives -1, which no mark on
        // the page has.
        const std::size_t v = tag.find(name + "=\"");
        return v == std::string::npos ? -1.0 : std::stod(tag.substr(v + name.size() + 2));
      };
      const std::size_t close = r.out.find("</word>", end);
      // A word that occurs twice keeps only its last position, so the marks in the test documents
      // must each be unique and free of spaces.
      words[r.out.substr(end + 1, close - end - 1)] = {page, number("xMin"), number("yMin")};
    }
    at = end + 1;
  }
  return words;
}

// A word-processor document on an A4 sheet with 3 mm margins: marks at the top left, at the right margin
// and in the footer.
std::string A4DocumentFodt() {
  // The 3 mm margins are deliberately narrower than the printer's own 4.23 mm: if the page were
  // shifted or shrunk into the printable area, the marks would move measurably. The style PR
  // aligns to the end of the line and puts RightMark and FooterMark at the right margin.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
         "<office:automatic-styles><style:page-layout style:name=\"pm1\"><style:page-layout-properties "
         "fo:page-width=\"210mm\" fo:page-height=\"297mm\" fo:margin-top=\"3mm\" fo:margin-bottom=\"3mm\" "
         "fo:margin-left=\"3mm\" fo:margin-right=\"3mm\"/></style:page-layout>"
         "<style:style style:name=\"PR\" style:family=\"paragraph\"><style:paragraph-properties "
         "fo:text-align=\"end\"/></style:style></office:automatic-styles>"
         "<office:master-styles><style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\">"
         "<style:footer><text:p text:style-name=\"PR\">FooterMark</text:p></style:footer></style:master-page>"
         "</office:master-styles><office:body><office:text><text:p>TopLeftMark</text:p>"
         "<text:p text:style-name=\"PR\">RightMark</text:p></office:text></office:body></office:document>\n";
}

// A spreadsheet on A4 whose range of cells has borders, the last column at the right margin.
std::string A4BorderedSheetFods() {
  // Builds three rows of seven cells named A1Cell to G3Cell. The names are unique single words, as
  // WordPositions needs them.
  std::string rows;
  for (int r = 1; r <= 3; ++r) {
    rows += "<table:table-row>";
    for (const char* c : {"A", "B", "C", "D", "E", "F", "G"})
      rows += std::string("<table:table-cell table:style-name=\"ce1\" office:value-type=\"string\"><text:p>") + c +
              std::to_string(r) + "Cell</text:p></table:table-cell>";
    rows += "</table:table-row>";
  }
  // Seven columns of 28.5 mm make 199.5 mm and fit the 204 mm between the margins; an eighth would
  // make 228 mm and no longer fit. The repeat count of 7 must follow the number of letters in the
  // loop above.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
         "<office:automatic-styles><style:page-layout style:name=\"pm1\"><style:page-layout-properties "
         "fo:page-width=\"210mm\" fo:page-height=\"297mm\" fo:margin-top=\"3mm\" fo:margin-bottom=\"3mm\" "
         "fo:margin-left=\"3mm\" fo:margin-right=\"3mm\"/></style:page-layout>"
         "<style:style style:name=\"co1\" style:family=\"table-column\"><style:table-column-properties "
         "style:column-width=\"28.5mm\"/></style:style>"
         "<style:style style:name=\"ce1\" style:family=\"table-cell\"><style:table-cell-properties "
         "fo:border=\"0.5pt solid #000000\"/></style:style></office:automatic-styles>"
         "<office:master-styles><style:master-page style:name=\"Default\" style:page-layout-name=\"pm1\">"
         "<style:footer><text:p>SheetFooter</text:p></style:footer></style:master-page></office:master-styles>"
         "<office:body><office:spreadsheet><table:table table:name=\"S1\">"
         "<table:table-column table:style-name=\"co1\" table:number-columns-repeated=\"7\"/>" +
         rows + "</table:table></office:spreadsheet></office:body></office:document>\n";
}

// The reference is the suite's own PDF export of the same document: each mark must be on the same
// page and at the same place in the printed file. This avoids fixed coordinates, which would
// depend on fonts and on the suite.
TEST_F(DocumentJobs, ConvertedPagesPrintWhereTheDocumentPlacedThem) {
  if (!SuiteInstalled()) GTEST_SKIP() << "the office suite is not installed (scripts/install-deps)";
  const fs::path fodt = dir_.Path() / "margins.fodt", fods = dir_.Path() / "bordered.fods";
  WriteFileText(fodt, A4DocumentFodt());
  WriteFileText(fods, A4BorderedSheetFods());
  // The marks lie at opposite edges of the sheet, so that scaling shows as well as shifting: a
  // smaller page could keep one corner in place but not all of them. The last case sends the flat
  // XML itself, without a conversion by the test.
  struct Case {
    fs::path document;
    int fileType;
    std::vector<std::string> marks;
  } cases[] = {{SaveAs(fodt, "docx", dir_.Path()), 3, {"TopLeftMark", "RightMark", "FooterMark"}},
               {SaveAs(fods, "xlsx", dir_.Path()), 4, {"A1Cell", "G1Cell", "G3Cell", "SheetFooter"}},
               {fodt, 2, {"TopLeftMark", "RightMark", "FooterMark"}}};
  // The printer's A4 has margins of its own (4.23 mm): the document's placement must not add them.
  const json a4 = {{"type", 1}, {"name", "Eve_Pdf"}, {"paper", "A4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.filename().string());
    const fs::path own = dir_.Path() / "own" / c.document.filename();
    fs::create_directories(own.parent_path());
    fs::copy_file(c.document, own, fs::copy_options::overwrite_existing);
    const fs::path ownPdf = SaveAs(own, "pdf", dir_.Path());
    const auto expected = WordPositions(ownPdf);

    // The title is part of the file name, which is how the kept document is found again below.
    const std::string title = UniqueTitle("placed");
    const std::string name = title + c.document.extension().string();
    const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", c.fileType}}});
    // The base class's Send is called directly because this job needs the A4 settings instead of
    // kEvePdf. The file types 3, 4 and 2 give each case a job id of its own, such as placed03.
    ExpectDone(JobDispatchTest::Send(
        JobPayload(MakeZip({{"metadata.json", files.dump()}, {name, ReadFileText(c.document)}}), a4),
        "placed0" + std::to_string(c.fileType), std::chrono::seconds(120)));
    const fs::path kept = WaitForKeptDocument("pdf", title, ".pdf");
    ASSERT_FALSE(kept.empty());
    const auto printed = WordPositions(kept);
    // 0.3 mm is about 0.85 points. Adding the printer's 4.23 mm margin would move a mark by about
    // 12 points, far beyond this.
    constexpr double kTolerancePt = 0.3 / 25.4 * 72;
    for (const std::string& mark : c.marks) {
      // Both marks are checked first because at() below throws for a missing word; the two
      // messages also tell a bad reference from a bad print.
      ASSERT_TRUE(expected.count(mark)) << mark << " is not in the suite's own PDF";
      ASSERT_TRUE(printed.count(mark)) << mark << " is not on the printed page";
      const auto [pageE, xE, yE] = expected.at(mark);
      const auto [pageP, xP, yP] = printed.at(mark);
      EXPECT_EQ(pageP, pageE) << mark;
      EXPECT_NEAR(xP, xE, kTolerancePt) << mark;
      EXPECT_NEAR(yP, yE, kTolerancePt) << mark;
    }
    // The sheet is the document's (A4 in points, as the print server's and the suite's sizes round it).
    EXPECT_NEAR(PrintedPdf(kept).Size(0).first, PrintedPdf(ownPdf).Size(0).first, 1.0);
    EXPECT_NEAR(PrintedPdf(kept).Size(0).second, PrintedPdf(ownPdf).Size(0).second, 1.0);
  }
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
  // The content is 900 filler bytes, the size that the manifest states, and not a document that
  // could be opened. The expected text therefore has to come from the encryption data in the
  // manifest.
  const std::string locked = MakeZip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                      {"META-INF/manifest.xml", manifest},
                                      {"content.xml", std::string(900, '\x5a')}},
                                     true);
  const json protectedFile = json::array({{{"file_name", "locked.odt"}, {"copies", 1}, {"file_type", 3}}});
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", protectedFile.dump()}, {"locked.odt", locked}}), "office02"),
            "Job cancelled: locked.odt: The document is protected by a password");

  // The password case above must hold even without the suite, so it runs first and the test then
  // ends normally instead of being skipped.
  if (!SuiteInstalled()) return;
  const fs::path fods = dir_.Path() / "sheets.fods";
  WriteFileText(fods, SpreadsheetFods({"Only sheet"}));
  const std::string xlsx = ReadFileText(SaveAs(fods, "xlsx", dir_.Path()));
  // The workbook has one page and the range starts at page 2 with no end given, so nothing is left
  // to print. That must be an error, not an empty job that counts as done.
  const json beyond =
      json::array({{{"file_name", "one.xlsx"}, {"copies", 1}, {"file_type", 4}, {"from_page", 2}}});
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", beyond.dump()}, {"one.xlsx", xlsx}}), "office03"),
            "Job cancelled: one.xlsx: Invalid Page Range");
}

TEST_F(DocumentJobs, AnOfficeDocumentOpensWithThePasswordSentEncrypted) {
  // Needs more than the other office tests: the suite's scripting is what saves the document with
  // a password.
  if (!SuiteScriptingInstalled()) GTEST_SKIP() << "the suite's Python scripting is not installed (scripts/install-deps)";
  const fs::path fodt = dir_.Path() / "secret.fodt", odt = dir_.Path() / "secret.odt";
  WriteFileText(fodt, TextDocumentFodt({"First locked page", "Second locked page"}));
  SaveWithPassword(fodt, odt, "s3cret", dir_.Path());
  const std::string locked = ReadFileText(odt);
  const std::string good = UniqueTitle("locked"), bad = UniqueTitle("wrong");
  // Asking for page 2 only shows that the document was really opened and that the range still
  // applies to a locked file.
  const json files = json::array({{{"file_name", good + ".odt"},
                                   {"copies", 1},
                                   {"file_type", 3},
                                   {"range", "2"},
                                   {"password", EncryptForSession("s3cret")}}});
  ExpectDone(Send(MakeZip({{"metadata.json", files.dump()}, {good + ".odt", locked}}), "office04"));
  const fs::path kept = WaitForKeptDocument("pdf", good, ".pdf");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(PrintedTexts(kept).size(), 1u);
  EXPECT_NE(PrintedTexts(kept).at(0).find("Second locked page"), std::string::npos);

  // The same locked bytes with a password that differs only in upper case: it must be refused, and
  // with another text than a document for which no password was sent.
  const json wrong = json::array(
      {{{"file_name", bad + ".odt"}, {"copies", 1}, {"file_type", 3}, {"password", EncryptForSession("S3CRET")}}});
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", wrong.dump()}, {bad + ".odt", locked}}), "office05"),
            "Job cancelled: " + bad + ".odt: The password does not open the document");
}

TEST_F(DocumentJobs, AGenericFileGoesToThePrintServerAsOneJobPerCopy) {
  const std::string name = UniqueTitle("notes");
  // Without a file_type the name decides, and .log is no office document, so the file takes the
  // generic path.
  const json files = json::array({{{"file_name", name + ".log"}, {"copies", 2}}});
  const auto replies = Send(
      MakeZip({{"metadata.json", files.dump()}, {name + ".log", "Generic line one\nGeneric line two\n"}}),
      "generic1");
  ExpectDone(replies);
  // Each job is watched under the id that the print server gave it.
  std::set<std::uint32_t> ids;
  // One job may report several states, and the set reduces them to one id per job. Results without
  // a description or without a numeric id are passed over.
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
    // The two copies are already two jobs. If each ticket asked for two copies as well, four would
    // come out of the printer.
    EXPECT_EQ(ticket.find("IPP_COPIES=2"), std::string::npos) << ticket;
  }
}

TEST_F(DocumentJobs, AGroupPrintsItsRangeAcrossItsMembersAsOneDocument) {
  const std::string name = UniqueTitle("group");
  // A 3-page PDF and a text of 100 lines, which makes 2 pages at the device's 10 points without margins.
  std::string text;
  // The numbered lines let the checks below tell which page of the text was printed.
  for (int line = 1; line <= 100; ++line) text += "Line " + std::to_string(line) + "\n";
  const json members = json::array(
      {{{"file_name", "three.pdf"}, {"file_type", 5}}, {{"file_name", "sub/two.txt"}, {"file_type", 6}}});
  const std::string group =
      MakeZip({{"metadata.json", members.dump()}, {"three.pdf", Pdf("a.pdf", 3)}, {"sub/two.txt", text}});
  // The range counts through the group in member order: the PDF has pages 1 to 3 and the text
  // pages 4 and 5. So 2-4 means the PDF's pages 2 and 3 and the text's first page, three pages in
  // one document.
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
  // Page 5 exists and page 6 does not: a range that is partly outside is refused as a whole, not
  // cut down to the pages that exist.
  EXPECT_EQ(JobError(MakeZip({{"metadata.json", beyond.dump()}, {"g.zip", group}}), "group002"),
            "Job cancelled: g.zip: Invalid Page Range");
}

TEST_F(DocumentJobs, BrokenGroupsAreRefusedWithTheirTexts) {
  const std::string pdf = Pdf("one.pdf", 1);
  // Each case is the content of one inner g.zip. A member that points out of its folder gets the
  // same "not found" text as one that is missing, while an archive entry that does so is refused
  // by its name. File type 3 is refused although the file is there, because a group does not take
  // that kind.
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
    // Gives badgrp1x, badgrp2x and so on: a separate id for each case, eight characters long like
    // the other ids in these tests as long as the number has one digit.
    const std::string id = "badgrp" + std::to_string(++n) + "x";
    // The outer metadata is the same and valid in all cases, so each error can come only from the
    // inner archive.
    const json files = json::array({{{"file_name", "g.zip"}, {"copies", 1}, {"file_type", 7}}});
    const auto replies = Send(MakeZip({{"metadata.json", files.dump()}, {"g.zip", MakeZip(c.entries)}}), id);
    const auto errors = Errors(replies);
    ASSERT_EQ(errors.size(), 1u) << c.name << json(replies).dump();
    std::string expected = "Job cancelled: " + c.error;
    // The member folder is inside the job folder, whose name is random: compare around it.
    const auto dir = expected.find("<dir>");
    if (dir != std::string::npos) {
      // The placeholder "<dir>" has 5 characters. For "Job cancelled: Corrupted file range.
      // <dir>/gone.pdf not found" it stands at 37: the first 37 characters and the ending
      // "/gone.pdf not found" are compared, and the random folder between them is left open.
      const std::string after = expected.substr(dir + 5);
      EXPECT_EQ(errors[0].substr(0, dir), expected.substr(0, dir)) << c.name;
      // The length is checked first, because the unsigned subtraction would wrap around for an
      // error shorter than the ending.
      EXPECT_TRUE(errors[0].size() >= after.size() &&
                  errors[0].compare(errors[0].size() - after.size(), after.size(), after) == 0)
          << c.name << ": " << errors[0];
      // The part left open must still name the folder made for g.zip, so that a path to some other
      // place does not pass.
      EXPECT_NE(errors[0].find("/g_files/"), std::string::npos) << c.name << ": " << errors[0];
    } else {
      EXPECT_EQ(errors[0], expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace velm
