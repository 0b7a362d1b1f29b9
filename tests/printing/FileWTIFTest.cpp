// Multi-page TIFF files printed on the canvas of a scripted 72-dpi device (one device pixel per point of
// the printed PDF): sizing, turning, automatic rotation per page, centring, resolutions, grey scale, page
// lists and the errors of files and pages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "documents/render/FileWTIF.h"
#include "printing/ImageTestSupport.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterErrorText.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;
using test::PrintedPdf;

// Pixels are 0xRRGGBB with nothing above the red byte, since p >> 16 is compared without a mask.
// Green is not looked at, so this pair only tells the two marking colours apart.
bool IsRed(std::uint32_t p) { return (p >> 16) > 200 && (p & 0xff) < 80; }
bool IsBlue(std::uint32_t p) { return (p >> 16) < 80 && (p & 0xff) > 200; }
// Neighbouring channels may differ by one step, which leaves room for rounding in the conversion
// and the rendering.
bool IsGrey(std::uint32_t p) {
  const int r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
  return std::abs(r - g) <= 1 && std::abs(g - b) <= 1;
}

// Clockwise from the top left, so a quarter turn clockwise moves a mark to the next value. Failure
// messages show the number, 0 to 3.
enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };
// The box is left, top, right, bottom, with right and bottom one past the last ink pixel. Both
// offsets therefore land three pixels inside the edge, clear of blended border pixels: a 200 x 100
// box is sampled at x 3 or 196 and y 3 or 96.
std::uint32_t CornerPixel(const PrintedPdf::Image& image, const std::vector<int>& box, Corner corner) {
  const int x = corner == TopLeft || corner == BottomLeft ? box[0] + 3 : box[2] - 4;
  const int y = corner == TopLeft || corner == TopRight ? box[1] + 3 : box[3] - 4;
  return image.At(x, y);
}

// Tests write their TIFFs into dir, print them through the scripted device and read the saved PDF
// back. Members are built in declaration order, so the data directory and the temporary folder
// exist before the device and outlive it.
class TifFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTifKind(); }

  TifFileTest() : printer({"Office"}) {
    printer.dpi = 72;
    SetPaper({0, 0, 595, 842});
  }
  // The sheet stays A4 whatever printable area is passed. Both entries are overwritten, so a test
  // may call this again between jobs.
  void SetPaper(TRect printable) {
    printer.papers = {{"A4", 9}};
    printer.rects["A4"] = TPaperArea{{0, 0, 595, 842}, printable};
  }
  // Describes a file without creating it: the test writes it first, or leaves it out to provoke a
  // load error.
  TJobFileTIFInfo Info(const std::string& name) {
    TJobFileTIFInfo info;
    info.Folder = dir.Path().string() + "/";
    info.FileName = name;
    info.Copies = 1;
    return info;
  }
  fs::path Output(const std::string& name) { return printer.SaveOutput(dir.Path() / name); }

  test::ScopedDataDir data;
  test::TempDir dir;
  test::RecordingDevice printer;
};

TEST_F(TifFileTest, PagesLandWhereSizingRotationAndCentringPutThem) {
  struct Case {
    const char* what;
    // Width and height in pixels, then the resolution in dpi, where 0 stores none.
    test::TTiffPage page;
    // 0 prints at actual size, 1 fits the page into the printable area.
    std::int32_t sizing;
    bool autoRotate, autoCenter;
    // Quarter turns clockwise, 0 to 3.
    std::uint8_t rotation;
    TRect printable;
    std::vector<int> box;  // expected ink box on the paper
    Corner red;            // where the page's top left corner went
  } cases[] = {
      {"actual size", {200, 100, 72}, 0, false, false, 0, {0, 0, 595, 842}, {0, 0, 200, 100}, TopLeft},
      {"actual size at the printable corner",
       {200, 100, 72},
       0,
       false,
       false,
       0,
       {20, 30, 575, 812},
       {20, 30, 220, 130},
       TopLeft},
      {"the page's resolution: 600 x 300 at 300 dpi",
       {600, 300, 300},
       0,
       false,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 144, 72},
       TopLeft},
      {"no stored resolution counts as 96 dpi",
       {96, 48, 0},
       0,
       false,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 72, 36},
       TopLeft},
      {"centred, halves to the even neighbour",
       {301, 201, 72},
       0,
       false,
       true,
       0,
       {0, 0, 595, 842},
       {147, 320, 448, 521},
       TopLeft},
      {"a quarter turn clockwise",
       {200, 100, 72},
       0,
       false,
       false,
       1,
       {0, 0, 595, 842},
       {0, 0, 100, 200},
       TopRight},
      {"a half turn", {200, 100, 72}, 0, false, false, 2, {0, 0, 595, 842}, {0, 0, 200, 100}, BottomRight},
      {"three quarter turns",
       {200, 100, 72},
       0,
       false,
       false,
       3,
       {0, 0, 595, 842},
       {0, 0, 100, 200},
       BottomLeft},
      {"automatic rotation turns a landscape page counter-clockwise",
       {200, 100, 72},
       0,
       true,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 100, 200},
       BottomLeft},
      {"automatic rotation leaves a portrait page",
       {100, 200, 72},
       0,
       true,
       false,
       0,
       {0, 0, 595, 842},
       {0, 0, 100, 200},
       TopLeft},
      {"a fixed rotation wins over automatic rotation",
       {200, 100, 72},
       0,
       true,
       false,
       1,
       {0, 0, 595, 842},
       {0, 0, 100, 200},
       TopRight},
      {"fit, always centred",
       {300, 400, 72},
       1,
       false,
       false,
       0,
       {20, 20, 575, 822},
       {20, 51, 575, 791},
       TopLeft},
      {"fit, landscape page turned by automatic rotation",
       {200, 100, 72},
       1,
       true,
       false,
       0,
       {0, 0, 595, 842},
       {87, 0, 508, 842},
       BottomLeft},
      {"fit with a quarter turn",
       {400, 300, 72},
       1,
       false,
       false,
       1,
       {0, 0, 595, 842},
       {0, 24, 595, 817},
       TopRight},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The paper has to be in place before the file is created and printed, because the printable
    // area decides the expected box.
    SetPaper(c.printable);
    const std::string name = "case" + std::to_string(++n) + ".tif";
    test::SaveMarkedTiff(dir.Path() / name, {c.page});
    TJobFileTIFInfo info = Info(name);
    info.Sizing = c.sizing;
    info.AutoRotate = c.autoRotate;
    info.AutoCenter = c.autoCenter;
    info.Rotation = c.rotation;
    auto file = info.CreateFile(printer);
    ASSERT_EQ(file->GetPageCount(), 1);
    // 42 is the job number the scripted device hands out.
    EXPECT_EQ(file->PrintPages({"1"}), 42u);
    EXPECT_FALSE(printer.Printing());
    PrintedPdf out(Output("out-" + name + ".pdf"));
    ASSERT_EQ(out.Pages(), 1);
    EXPECT_EQ(out.Size(0), (std::pair<double, double>{595, 842}));
    const auto image = out.Render(0);
    const auto box = image.InkBox();
    // For the fit into {20, 20, 575, 822}, the room is 555 x 802 and the scale is the smaller of
    // 555/300 and 802/400, 1.85. The page becomes 555 x 740, and half of the 62 points left over
    // puts its top at 51 and its bottom at 791.
    ASSERT_EQ(box, c.box);
    // The box alone cannot tell one quarter turn from three, as both give 100 x 200. The single
    // red corner does.
    for (Corner corner : {TopLeft, TopRight, BottomRight, BottomLeft}) {
      const std::uint32_t pixel = CornerPixel(image, box, corner);
      EXPECT_TRUE(corner == c.red ? IsRed(pixel) : IsBlue(pixel)) << corner << " " << std::hex << pixel;
    }
  }
}

TEST_F(TifFileTest, ARangeOfPagesPrintsInGreyWithRotationDecidedPerPage) {
  // The third page has half the resolution, yet fitting ignores that and gives it the same box as
  // the turned second page.
  test::SaveMarkedTiff(dir.Path() / "three.tif", {{100, 200, 72}, {200, 100, 72}, {100, 200, 36}});
  TJobFileTIFInfo info = Info("three.tif");
  info.Range = "2-3";
  info.Grayscale = true;
  info.AutoRotate = true;
  info.Sizing = 1;
  auto file = info.CreateFile(printer);
  ASSERT_EQ(file->GetPageCount(), 3);
  // Capturing starts after the file is opened, so only what DoPrint writes is checked.
  testing::internal::CaptureStderr();
  const std::vector<std::uint32_t> jobs = file->DoPrint();
  // The TIFF reader's chatter stays out of standard error (and so out of the log).
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Both pages go out in a single job.
  EXPECT_EQ(jobs, (std::vector<std::uint32_t>{42}));
  PrintedPdf out(Output("range.pdf"));
  ASSERT_EQ(out.Pages(), 2);
  // Page 2 is landscape: turned a quarter counter-clockwise, fitted and centred. Page 3 stays upright.
  const std::vector<int> boxes[] = {{87, 0, 508, 842}, {87, 0, 508, 842}};
  const Corner light[] = {BottomLeft, TopLeft};  // the red quarter, lighter than blue in grey
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto image = out.Render(i);
    const auto box = image.InkBox();
    ASSERT_EQ(box, boxes[i]);
    for (std::uint32_t p : image.pixels) ASSERT_TRUE(IsGrey(p)) << std::hex << p;
    for (Corner corner : {TopLeft, TopRight, BottomRight, BottomLeft}) {
      // The pixels were just found grey, so the lowest byte alone gives the level.
      const int level = CornerPixel(image, box, corner) & 0xff;
      // Rec. 709 weights: red 54, blue 18.
      EXPECT_NEAR(level, corner == light[i] ? 54 : 18, 3) << corner;
    }
  }
}

TEST_F(TifFileTest, OneBitPagesPrintAsStencilsWhicheverPaletteEntryIsBlack) {
  for (bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst);
    // 119 pixels fill the 595 points at exactly five times the size, so 80 rows become 400 points
    // and start at (842 - 400) / 2 = 221.
    test::SaveOneBitTiff(dir.Path() / "fax.tif", 119, 80, whiteFirst);
    TJobFileTIFInfo info = Info("fax.tif");
    info.Sizing = 1;              // scaled up: no smoothing of the bits
    info.Grayscale = whiteFirst;  // grey already: stays one bit
    info.CreateFile(printer)->PrintPages({"1"});
    const fs::path path = Output("fax.pdf");
    PrintedPdf out(path);
    ASSERT_EQ(out.Pages(), 1);
    const auto image = out.Render(0);
    // Only the black quarter (29 x 20 pixels) leaves ink, five times as large; the page is centred.
    EXPECT_EQ(image.InkBox(), (std::vector<int>{0, 221, 145, 321}));
    EXPECT_EQ(image.At(70, 270), 0u);
    // A rendered page looks the same whether the bits were stored as a mask or as a picture, so
    // pdfimages is asked for the type of the embedded image.
    const test::RunResult images = test::RunProgram("/usr/bin/pdfimages", {"-list", path.string()});
    EXPECT_NE(images.out.find("stencil"), std::string::npos) << images.out;
  }
}

TEST_F(TifFileTest, FilesAndPagesThatCannotBeReadEndTheJob) {
  test::SaveMarked(dir.Path() / "picture.png", FIF_PNG, 50, 50);
  test::WriteFileText(dir.Path() / "junk.tif", "II*\0 this is no TIFF");
  test::SaveMarkedTiff(dir.Path() / "two.tif", {{100, 100, 72}, {100, 100, 72}});
  // Another image format, a damaged file and an absent one all fail alike in CreateFile, before
  // any page is printed.
  for (const char* name : {"picture.png", "junk.tif", "missing.tif"}) {
    TJobFileTIFInfo info = Info(name);
    EXPECT_EQ(ErrorOf([&] { info.CreateFile(printer); }), "Could not load TIF file.") << name;
  }

  TJobFileTIFInfo info = Info("two.tif");
  // One file object serves every case below, so a failed print must leave it usable for the next.
  auto file = info.CreateFile(printer);
  struct Case {
    std::vector<std::string> pages;
    const char* error;
    // Entries are checked as they are reached: with 2, 1, 7 two pages are already drawn when 7
    // fails, and they still go out.
    int printed;  // pages of the document that went out; 0: the document was dropped
  } cases[] = {
      {{"3"}, "Page 3 does not exist in the TIF file (it has 2 pages)", 0},
      {{"0"}, "Page 0 does not exist in the TIF file (it has 2 pages)", 0},
      {{"2", "1", "7"}, "Page 7 does not exist in the TIF file (it has 2 pages)", 2},
      {{"1", "2x"}, "'2x' is not a valid integer value", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { file->PrintPages(c.pages); }), c.error);
    EXPECT_FALSE(printer.Printing());
    // A failure on the first entry aborts the document, while a later one ends it normally with
    // the pages drawn so far.
    EXPECT_EQ(printer.lastAborted, c.printed == 0);
    if (c.printed > 0) {
      EXPECT_EQ(PrintedPdf(Output("partial.pdf")).Pages(), c.printed);
    }
  }
  // A page whose header claims more pixels than may be printed is refused before it is decoded.
  test::WriteFileText(dir.Path() / "huge.tif", test::TiffClaiming(30000, 30000));
  TJobFileTIFInfo huge = Info("huge.tif");
  EXPECT_EQ(ErrorOf([&] { huge.CreateFile(printer)->PrintPages({"1"}); }),
            "Page 1 of the TIF file is too large to print");
  // The last case above left this flag false, so true can only come from the refused page.
  EXPECT_TRUE(printer.lastAborted);

  // An empty list is no error: the result is 0 in place of a job number.
  EXPECT_EQ(file->PrintPages({}), 0u);
  EXPECT_TRUE(printer.lastAborted);
  // Changed after CreateFile, so the error below depends on the file still reading its range from
  // info when it prints. That also means info must outlive the file.
  info.Range = "1-3";
  EXPECT_EQ(ErrorOf([&] { file->DoPrint(); }), "two.tif: Invalid Page Range");
}

}  // namespace
}  // namespace velm
