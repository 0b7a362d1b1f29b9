// PDF documents printed on the canvas of a scripted device at 72 dpi (one device pixel per point), so that
// where a page lands can be read straight off the printed PDF: sizing, turning, automatic rotation,
// centring, the paper-corner rule, grey scale, passwords and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "documents/render/FileWPDF.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterErrorText.h"
#include "printing/ScriptedDevice.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;
using test::kPdfBlue;
using test::kPdfRed;
using test::kPdfWhite;
using test::PrintedPdf;

// Remembers whether the last document was dropped.
class RecordingDevice : public ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  // Holds only the latest document's outcome, so a test has to read it before the next document
  // ends.
  bool lastAborted = false;

 protected:
  // Runs for each document that ends, whether it was finished or dropped. The flag is stored
  // before the base class does its work, and the base's job number is passed on unchanged because
  // the tests compare it with 42.
  std::int32_t DoEndDoc(bool aborted) override {
    lastAborted = aborted;
    return ScriptedDevice::DoEndDoc(aborted);
  }
};

// Googletest builds a new fixture for each test, so papers, files and printer state do not leak
// from one test to the next. Members are destroyed in reverse order: the device goes first, then
// the folder it saved into.
class PdfFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterPdfKind(); }

  // The printable area starts out equal to the paper, so there are no margins unless a test calls
  // SetPaper again.
  PdfFileTest() : printer({"Office"}) {
    printer.dpi = 72;
    SetPaper({0, 0, 595, 842}, {0, 0, 595, 842});
  }
  // Replaces the paper list and the rectangles of its one entry, so it can be called repeatedly
  // within a test. The entry stays "A4" whatever size is given; some cases below use a 615 x 862
  // sheet under that name.
  void SetPaper(TRect paper, TRect printable) {
    printer.papers = {{"A4", 9}};
    printer.rects["A4"] = TPaperArea{paper, printable};
  }
  // Settings of a file in the test's folder; the job decrypts passwords before the file is opened.
  TJobFilePDFInfo Info(const std::string& name) {
    TJobFilePDFInfo info;
    info.Folder = dir.Path().string() + "/";
    info.FileName = name;
    info.Copies = 1;
    return info;
  }
  // Each size, in points, makes one page, and the tests find a page again by its text "Page n",
  // counted from 1. The red corner is the top left one as long as the page is not turned.
  fs::path Marked(const std::string& name, const std::vector<std::pair<double, double>>& sizes) {
    return test::MakeMarkedPdf(dir.Path() / name, sizes);
  }
  fs::path Output(const std::string& name) { return printer.SaveOutput(dir.Path() / name); }

  test::ScopedDataDir data;
  test::TempDir dir;
  RecordingDevice printer;
};

// Where the red corner of the source page ends up, from the ink box of the printed page.
enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };
// The box's right and bottom are exclusive, hence 5 on one side and 6 on the other: both pick the
// sixth pixel inwards. For {0, 0, 595, 842} that is x 5 or 589 and y 5 or 836. Staying inside the
// edge keeps blended border pixels out of the comparison.
std::uint32_t CornerPixel(const PrintedPdf::Image& image, const std::vector<int>& box, Corner corner) {
  const int x = corner == TopLeft || corner == BottomLeft ? box[0] + 5 : box[2] - 6;
  const int y = corner == TopLeft || corner == TopRight ? box[1] + 5 : box[3] - 6;
  return image.At(x, y);
}

// Each case prints one marked page and checks two things: the ink box gives size and place, the
// red corner gives the turn. Both are needed, since a 200 x 300 page covers {0, 0, 200, 300} after
// a half turn just as it does unturned.
TEST_F(PdfFileTest, PagesLandWhereSizingRotationAndCentringPutThem) {
  struct Case {
    const char* what;
    std::pair<double, double> page;  // points
    // 1 scales the page to the printable area and centres it there even without autoCenter; 0
    // keeps its own size.
    std::int32_t sizing;
    bool autoRotate, autoCenter;
    // Quarter turns clockwise: 1 takes the red corner to the top right, 2 to the bottom right.
    // Automatic rotation turns the other way, which leaves red at the bottom left.
    std::uint8_t rotation;
    // With a 10-pixel margin, a page of 595 x 842, exactly the printable size, starts at the
    // paper's corner (0, 0), while a 300 x 200 page starts at the printable corner (10, 10).
    TRect paper, printable;
    // Left, top, right, bottom. Fitting 300 x 400 into the 555 x 802 area scales by 555 / 300 =
    // 1.85 to 555 x 740; the spare 62 rows are halved, so the top is 20 + 31 = 51 and the bottom
    // 791. Halves go to the even number: a 302 x 201 page centred on 595 x 842 has margins of
    // 146.5 and 320.5, which become 146 and 320.
    std::vector<int> box;  // expected ink box on the paper
    Corner red;
  } cases[] = {
      {"fit, landscape page turned a three-quarter turn",
       {842, 595},
       1,
       true,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       BottomLeft},
      {"fit, landscape page without automatic rotation: scaled down and centred",
       {842, 595},
       1,
       false,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 211, 595, 631},
       TopLeft},
      {"fit into a printable area with margins",
       {300, 400},
       1,
       false,
       false,
       0,
       {0, 0, 595, 842},
       {20, 20, 575, 822},
       {20, 51, 575, 791},
       TopLeft},
      {"fit with a quarter turn",
       {400, 300},
       1,
       false,
       false,
       1,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 24, 595, 817},
       TopRight},
      {"actual size, page the size of the printable area lands on the paper's corner",
       {595, 842},
       0,
       false,
       false,
       0,
       {0, 0, 615, 862},
       {10, 10, 605, 852},
       {0, 0, 595, 842},
       TopLeft},
      {"actual size, smaller page at the printable corner",
       {300, 200},
       0,
       false,
       false,
       0,
       {0, 0, 615, 862},
       {10, 10, 605, 852},
       {10, 10, 310, 210},
       TopLeft},
      {"actual size centred, halves to the even neighbour",
       {302, 201},
       0,
       false,
       true,
       0,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {146, 320, 448, 521},
       TopLeft},
      {"actual size, a quarter turn clockwise",
       {200, 300},
       0,
       false,
       false,
       1,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 0, 300, 200},
       TopRight},
      {"actual size, a half turn",
       {200, 300},
       0,
       false,
       false,
       2,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 0, 200, 300},
       BottomRight},
      {"actual size, automatic rotation turns a landscape page on portrait paper",
       {400, 200},
       0,
       true,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 0, 200, 400},
       BottomLeft},
      {"actual size, automatic rotation keeps a portrait page on portrait paper",
       {200, 400},
       0,
       true,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 595, 842},
       {0, 0, 200, 400},
       TopLeft},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPaper(c.paper, c.printable);
    const std::string name = "case" + std::to_string(++n) + ".pdf";
    Marked(name, {c.page});
    TJobFilePDFInfo info = Info(name);
    info.Sizing = c.sizing;
    info.AutoRotate = c.autoRotate;
    info.AutoCenter = c.autoCenter;
    info.Rotation = c.rotation;
    auto file = info.CreateFile(printer);
    // The file began and ended the document itself, so it returns the device's job number. Within
    // a caller's document the result is 0 instead.
    EXPECT_EQ(file->PrintPages({"1"}), 42u);
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(printer.Orientation(), TPrinterOrientation::poPortrait);
    PrintedPdf out(Output("out-" + name));
    ASSERT_EQ(out.Pages(), 1);
    const auto image = out.Render(0);
    const auto box = image.InkBox();
    EXPECT_EQ(box, c.box);
    EXPECT_EQ(CornerPixel(image, box, c.red), kPdfRed);
    // The other corners are the page's blue.
    for (Corner other : {TopLeft, TopRight, BottomRight, BottomLeft}) {
      if (other != c.red) {
        EXPECT_EQ(CornerPixel(image, box, other), kPdfBlue) << other;
      }
    }
  }
}

TEST_F(PdfFileTest, AutomaticRotationIsDecidedPerPage) {
  Marked("mixed.pdf", {{595, 842}, {842, 595}, {595, 842}});
  TJobFilePDFInfo info = Info("mixed.pdf");
  info.Sizing = 1;
  info.AutoRotate = true;
  auto file = info.CreateFile(printer);
  ASSERT_EQ(file->GetPageCount(), 3);
  // Printing order follows the list, one canvas page per entry, no blank page after the last.
  EXPECT_EQ(file->PrintPages({"3", "2", "1"}), 42u);
  PrintedPdf out(Output("mixed-out.pdf"));
  ASSERT_EQ(out.Pages(), 3);
  // In order of output, not of the source. Only the landscape page is turned, and page 1 after it
  // is upright again, so one page's turn does not carry over to the next.
  const Corner expected[] = {TopLeft, BottomLeft, TopLeft};
  for (int i = 0; i < 3; ++i) {
    // Output page 0 must carry the text "Page 3", output page 2 the text "Page 1".
    EXPECT_NE(out.Text(i).find("Page " + std::to_string(3 - i)), std::string::npos) << out.Text(i);
    const auto image = out.Render(i);
    const auto box = image.InkBox();
    // A turned 842 x 595 page fills the sheet exactly like an upright one, so only the red corner
    // below tells them apart.
    EXPECT_EQ(box, (std::vector<int>{0, 0, 595, 842})) << i;
    EXPECT_EQ(CornerPixel(image, box, expected[i]), kPdfRed) << i;
  }
}

TEST_F(PdfFileTest, GreyScaleKeepsThePageVectorAndTakesTheColourAway) {
  Marked("colour.pdf", {{300, 200}});
  TJobFilePDFInfo info = Info("colour.pdf");
  info.Grayscale = true;
  info.CreateFile(printer)->PrintPages({"1"});
  const auto path = Output("grey.pdf");
  PrintedPdf out(path);
  ASSERT_EQ(out.Pages(), 1);
  const auto image = out.Render(0);
  EXPECT_EQ(image.InkBox(), (std::vector<int>{0, 0, 300, 200}));
  for (std::uint32_t p : image.pixels) {
    // Pixels are 0xRRGGBB. Red is shifted down without a mask, which relies on the byte above it
    // being zero.
    const int r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
    // One step of difference is allowed for rounding. ASSERT stops at the first coloured pixel;
    // EXPECT could report one failure for each of the sheet's half a million pixels.
    ASSERT_TRUE(std::abs(r - g) <= 1 && std::abs(g - b) <= 1) << std::hex << p;
  }
  // Text stays text, and no picture was made of the page.
  EXPECT_NE(out.Text(0).find("Page 1"), std::string::npos);
  const test::RunResult images = test::RunProgram("/usr/bin/pdfimages", {"-list", path.string()});
  EXPECT_EQ(images.exitCode, 0);
  EXPECT_EQ(std::count(images.out.begin(), images.out.end(), '\n'), 2) << images.out;  // header only
}

// A white 300 x 200 page with a red square annotation marked for printing (flag 4). Written by hand: the
// annotation has no appearance stream, so the renderer draws it from its colours as viewers do.
fs::path MakeAnnotatedPdf(const fs::path& dir) {
  // An object's number is its index plus one, and references such as "5 0 R" are written out by
  // hand, so inserting or reordering entries means renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Annots [5 0 R] >>",
      "<< /Length 0 >>\nstream\n\nendstream",
      "<< /Type /Annot /Subtype /Square /Rect [50 50 150 150] /F 4 /C [1 0 0] /IC [1 0 0] >>",
  };
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so that it points at the "N 0 obj" line. The first
    // offset is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count is one more than the objects, 6 here, because entry 0 is the head of the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, and a two-byte line end. The space before the newline is part of that.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  const fs::path out = dir / "annotated.pdf";
  test::WriteFileText(out, pdf);
  return out;
}

TEST_F(PdfFileTest, AnnotationsPrintOnlyWhenAsked) {
  MakeAnnotatedPdf(dir.Path());
  for (bool annotations : {false, true}) {
    TJobFilePDFInfo info = Info("annotated.pdf");
    info.Annotations = annotations;
    info.CreateFile(printer)->PrintPages({"1"});
    PrintedPdf out(Output("annotations.pdf"));
    ASSERT_EQ(out.Pages(), 1);
    const auto image = out.Render(0);
    // The page prints at actual size from the paper's corner, so pixel (100, 100) is the middle of
    // the square. PDF counts y from the bottom, but 50 to 150 on a page 200 high is the same span
    // from either end.
    EXPECT_EQ(image.At(100, 100), annotations ? kPdfRed : kPdfWhite) << annotations;
    EXPECT_EQ(image.At(10, 10), kPdfWhite);
  }
}

TEST_F(PdfFileTest, BrokenFilesAndPasswordsGiveThePdfErrorTexts) {
  const auto plain = Marked("plain.pdf", {{300, 200}, {300, 200}});
  test::EncryptPdf(plain, dir.Path() / "locked.pdf", "s3cret");
  const std::string whole = test::ReadFileText(plain);
  test::WriteFileText(dir.Path() / "text.pdf", "this is no PDF at all\n");
  // Cutting the file in half loses the cross-reference table and trailer at its end.
  test::WriteFileText(dir.Path() / "half.pdf", whole.substr(0, whole.size() / 2));
  test::WriteFileText(dir.Path() / "empty.pdf", "");

  struct Case {
    const char* file;
    const char* password;
    const char* error;
  } cases[] = {
      {"text.pdf", "", "File is not a PDF document or is corrupted"},
      {"half.pdf", "", "File is not a PDF document or is corrupted"},
      {"empty.pdf", "", "File is not a PDF document or is corrupted"},
      {"missing.pdf", "", "File not found or can't be opened"},
      {"locked.pdf", "", "Password required or invalid password"},
      {"locked.pdf", "wrong", "Password required or invalid password"},
      {"locked.pdf", "S3CRET", "Password required or invalid password"},
  };
  for (const Case& c : cases) {
    TJobFilePDFInfo info = Info(c.file);
    // No job runs here to decrypt the password, so the test fills in both fields itself.
    info.Password = info.DecryptedPassword = c.password;
    // The error has to come from opening the file, before any page is asked for.
    EXPECT_EQ(ErrorOf([&] { info.CreateFile(printer); }), c.error) << c.file << " / " << c.password;
    EXPECT_FALSE(printer.Printing());
  }

  // The same locked file opens with the right password, which shows that the failures above were
  // due to the password and not to a damaged file.
  TJobFilePDFInfo info = Info("locked.pdf");
  info.Password = info.DecryptedPassword = "s3cret";
  auto file = info.CreateFile(printer);
  ASSERT_EQ(file->GetPageCount(), 2);
  EXPECT_EQ(file->PrintPages({"2"}), 42u);
  PrintedPdf out(Output("unlocked.pdf"));
  ASSERT_EQ(out.Pages(), 1);
  EXPECT_NE(out.Text(0).find("Page 2"), std::string::npos);
}

TEST_F(PdfFileTest, ABadPageEntryFailsAndPrintsOnlyThePagesBeforeIt) {
  Marked("three.pdf", {{300, 200}, {300, 200}, {300, 200}});
  TJobFilePDFInfo info = Info("three.pdf");
  // One file object serves all the cases, so it must remain usable after each failed print.
  auto file = info.CreateFile(printer);

  struct Case {
    std::vector<std::string> pages;
    const char* error;
    int printed;  // pages of the document that went out; 0: the document was dropped
  } cases[] = {
      {{"0"}, "Page does not exist or data error", 0},
      {{"4"}, "Page does not exist or data error", 0},
      {{"x"}, "'x' is not a valid integer value", 0},
      {{"2", "1", "7"}, "Page does not exist or data error", 2},
      {{"1", "2x"}, "'2x' is not a valid integer value", 1},
  };
  for (const Case& c : cases) {
    // The faulty entry is the last one in each list, so it serves as the label.
    EXPECT_EQ(ErrorOf([&] { file->PrintPages(c.pages); }), c.error) << c.pages.back();
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(printer.Orientation(), TPrinterOrientation::poPortrait);
    // A document that already has a good page is ended normally although the error is still
    // thrown: {"2", "1", "7"} sends out two pages. It is dropped only when the first entry fails.
    EXPECT_EQ(printer.lastAborted, c.printed == 0) << c.pages.back();
    if (c.printed == 0) continue;
    PrintedPdf out(Output("partial.pdf"));
    EXPECT_EQ(out.Pages(), c.printed) << c.pages.back();
  }

  // No page at all: nothing is printed, no job.
  EXPECT_EQ(file->PrintPages({}), 0u);
  // The last case above left this flag false, so the empty list itself began a document and
  // dropped it.
  EXPECT_TRUE(printer.lastAborted);
  EXPECT_FALSE(printer.Printing());

  // Inside a document begun by the caller the pages join it, and the caller ends it.
  printer.BeginDoc();
  EXPECT_EQ(file->PrintPages({"1", "2"}), 0u);
  EXPECT_TRUE(printer.Printing());
  EXPECT_EQ(file->PrintPages({"3"}), 0u);
  printer.NewPage();
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"9"}); }), "Page does not exist or data error");
  // An error inside the caller's document must not end it; that remains the caller's task.
  EXPECT_TRUE(printer.Printing());
  printer.EndDoc();

  // The range is checked against the document before anything prints.
  info.Range = "2-5";
  EXPECT_EQ(ErrorOf([&] { file->DoPrint(); }), "three.pdf: Invalid Page Range");
}

}  // namespace
}  // namespace velm
