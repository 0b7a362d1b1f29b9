// Single pictures printed on the canvas of a scripted 72-dpi device (one device pixel per point of the
// printed PDF): the placement parameters of the file name, fitting with the picture's own resolution,
// the orientation parameter, JPEG data passed through compressed, and files that are no picture.
#include <gtest/gtest.h>

#include "documents/render/FileImage.h"
#include "printing/ImageTestSupport.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterErrorText.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;
using test::PrintedPdf;

bool IsRed(std::uint32_t p) { return (p >> 16) > 200 && (p & 0xff) < 80; }
bool IsBlue(std::uint32_t p) { return (p >> 16) < 80 && (p & 0xff) > 200; }

class ImageFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterImageKind(); }

  ImageFileTest() : printer({"Office"}) {
    printer.dpi = 72;
    SetPaper({0, 0, 595, 842}, {0, 0, 595, 842});
  }
  void SetPaper(TRect paper, TRect printable) {
    printer.papers = {{"A4", 9}};
    printer.rects["A4"] = TPaperArea{paper, printable};
  }
  TJobFileImageInfo Info(const std::string& name) {
    TJobFileImageInfo info;
    info.Folder = dir.Path().string() + "/";
    info.FileName = name;
    info.Copies = 1;
    return info;
  }
  fs::path Output(const std::string& name) { return printer.SaveOutput(dir.Path() / name); }
  // Prints the file alone (its own document) and reads the result back.
  fs::path Print(const std::string& name) {
    TJobFileImageInfo info = Info(name);
    auto file = info.CreateFile(printer);
    EXPECT_EQ(file->GetPageCount(), 1);
    file->DoPrint();
    EXPECT_FALSE(printer.Printing());
    return Output("out-" + name + ".pdf");
  }

  test::ScopedDataDir data;
  test::TempDir dir;
  test::RecordingDevice printer;
};

TEST_F(ImageFileTest, TheNameFixesSizeAndPlaceOtherwiseThePictureIsFittedAtTheCorner) {
  struct Case {
    const char* name;
    int width, height;  // pixels
    double dpiX, dpiY;
    TRect printable;
    std::vector<int> box;  // expected ink box on the paper
  } cases[] = {
      // Stretched whatever its proportions, at the top left of the printable area.
      {"label_PW=4_PH=6.png", 100, 50, 72, 72, {0, 0, 595, 842}, {0, 0, 288, 432}},
      {"label_PW=2_PH=1_PX=1_PY=0.5.png", 100, 50, 72, 72, {0, 0, 595, 842}, {72, 36, 216, 108}},
      {"label_PW=1_PH=1.png", 100, 50, 72, 72, {20, 20, 575, 822}, {20, 20, 92, 92}},
      {"PW=2.5.1_PH=1.bmp", 100, 50, 72, 72, {0, 0, 595, 842}, {0, 0, 180, 72}},
      // No width, or no number after it: fitted, not centred; 252.5 rounds to the even 252.
      {"label_PH=6.png", 238, 101, 72, 72, {0, 0, 595, 842}, {0, 0, 595, 252}},
      {"label_PW=x_PH=2.png", 238, 101, 72, 72, {0, 0, 595, 842}, {0, 0, 595, 252}},
      {"margins.png", 238, 101, 72, 72, {20, 20, 575, 822}, {20, 20, 575, 256}},
      // The picture's own resolution, per axis: 600 x 1200 at 300 dpi is 2 x 4 inches, height-bound.
      {"tall.png", 600, 1200, 300, 300, {0, 0, 595, 842}, {0, 0, 421, 842}},
      {"squashed.bmp", 200, 100, 72, 144, {0, 0, 595, 842}, {0, 0, 595, 149}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPaper({0, 0, 595, 842}, c.printable);
    const FREE_IMAGE_FORMAT format = std::string(c.name).ends_with(".bmp") ? FIF_BMP : FIF_PNG;
    test::SaveMarked(dir.Path() / c.name, format, c.width, c.height, c.dpiX, c.dpiY);
    PrintedPdf out(Print(c.name));
    ASSERT_EQ(out.Pages(), 1);
    EXPECT_EQ(out.Size(0), (std::pair<double, double>{595, 842}));
    const auto image = out.Render(0);
    const auto box = image.InkBox();
    ASSERT_EQ(box, c.box);
    // Not turned: red stays at the top left, blue at the bottom right.
    EXPECT_TRUE(IsRed(image.At(box[0] + 2, box[1] + 2))) << std::hex << image.At(box[0] + 2, box[1] + 2);
    EXPECT_TRUE(IsBlue(image.At(box[2] - 3, box[3] - 3))) << std::hex << image.At(box[2] - 3, box[3] - 3);
  }
}

TEST_F(ImageFileTest, TheOrientationParameterTurnsThePaperForThisPictureOnly) {
  test::SaveMarked(dir.Path() / "photo_PO=L.png", FIF_PNG, 238, 101);
  PrintedPdf out(Print("photo_PO=L.png"));
  ASSERT_EQ(out.Pages(), 1);
  EXPECT_EQ(out.Size(0), (std::pair<double, double>{842, 595}));
  EXPECT_EQ(out.Render(0).InkBox(), (std::vector<int>{0, 0, 842, 357}));
  EXPECT_EQ(printer.orientationAtEnd, TPrinterOrientation::poLandscape);
  EXPECT_EQ(printer.Orientation(), TPrinterOrientation::poPortrait);

  // Inside a document the caller began, the picture joins it (one page per entry), and the caller ends it.
  test::SaveMarked(dir.Path() / "plain.png", FIF_PNG, 100, 100);
  TJobFileImageInfo info = Info("plain.png");
  auto file = info.CreateFile(printer);
  printer.BeginDoc();
  EXPECT_EQ(file->PrintPages({"1", "1"}), 0u);
  EXPECT_TRUE(printer.Printing());
  EXPECT_EQ(printer.EndDoc(), 42);
  EXPECT_EQ(PrintedPdf(Output("two.pdf")).Pages(), 2);
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"2"}); }), "Page 2 does not exist in the image file");
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"x"}); }), "'x' is not a valid integer value");
  EXPECT_FALSE(printer.Printing());
}

TEST_F(ImageFileTest, AJpegGoesIntoThePdfStillCompressed) {
  test::SaveMarked(dir.Path() / "photo.jpg", FIF_JPEG, 240, 160, 72, 72, 90);
  test::SaveMarked(dir.Path() / "photo.png", FIF_PNG, 240, 160);
  for (const char* name : {"photo.jpg", "photo.png"}) {
    SCOPED_TRACE(name);
    const fs::path path = Print(name);
    PrintedPdf out(path);
    ASSERT_EQ(out.Pages(), 1);
    const auto image = out.Render(0);
    EXPECT_EQ(image.InkBox(), (std::vector<int>{0, 0, 595, 397}));
    EXPECT_TRUE(IsRed(image.At(20, 20))) << std::hex << image.At(20, 20);
    EXPECT_TRUE(IsBlue(image.At(500, 300))) << std::hex << image.At(500, 300);
    // One picture of the file's own size; a JPEG keeps its encoding, other pictures are deflated.
    const test::RunResult images = test::RunProgram("/usr/bin/pdfimages", {"-list", path.string()});
    ASSERT_EQ(images.exitCode, 0);
    ASSERT_EQ(std::count(images.out.begin(), images.out.end(), '\n'), 3) << images.out;
    const std::string line = images.out.substr(images.out.rfind('\n', images.out.size() - 2) + 1);
    EXPECT_NE(line.find(" 240   160 "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(name).ends_with(".jpg") ? " jpeg " : " image "), std::string::npos)
        << line;
  }
  // The JPEG's bytes are the ones in the PDF, not a re-encoding.
  const std::string jpeg = test::ReadFileText(dir.Path() / "photo.jpg");
  EXPECT_NE(test::ReadFileText(dir.Path() / "out-photo.jpg.pdf").find(jpeg), std::string::npos);
}

// Which corner of the printed ink box the red quarter of a marked picture landed in.
std::string RedCorner(const PrintedPdf::Image& image) {
  const auto box = image.InkBox();
  const int inset = 6;
  const std::pair<const char*, std::pair<int, int>> corners[] = {
      {"top left", {box[0] + inset, box[1] + inset}},
      {"top right", {box[2] - 1 - inset, box[1] + inset}},
      {"bottom right", {box[2] - 1 - inset, box[3] - 1 - inset}},
      {"bottom left", {box[0] + inset, box[3] - 1 - inset}}};
  std::string red;
  for (const auto& [name, at] : corners) {
    const std::uint32_t pixel = image.At(at.first, at.second);
    if (IsRed(pixel))
      red += red.empty() ? name : std::string(" and ") + name;
    else if (!IsBlue(pixel))
      return std::string(name) + " is neither red nor blue";
  }
  return red;
}

TEST_F(ImageFileTest, APhotoIsStoodUprightByItsExifOrientationBeforeTheNameSizesIt) {
  // 240 x 160 pixels stored with the red quarter at the top left; each orientation is a turn that stands
  // it upright (sideways for 5 to 8), the JPEG still passed through compressed. Values outside 1 to 8
  // change nothing.
  const std::string jpeg =
      test::ReadFileText(test::SaveMarked(dir.Path() / "plain.jpg", FIF_JPEG, 240, 160, 72, 72, 90));
  const std::vector<int> wide{0, 0, 595, 397}, tall{0, 0, 561, 842};
  struct Case {
    std::uint16_t orientation;
    bool big;
    std::vector<int> box;
    const char* red;
  } cases[] = {
      {1, true, wide, "top left"},     {2, false, wide, "top right"},   {3, true, wide, "bottom right"},
      {4, false, wide, "bottom left"}, {5, true, tall, "top left"},     {6, true, tall, "top right"},
      {6, false, tall, "top right"},   {7, true, tall, "bottom right"}, {8, false, tall, "bottom left"},
      {0, true, wide, "top left"},     {9, true, wide, "top left"},
  };
  for (const Case& c : cases) {
    const std::string name = "phone-" + std::to_string(c.orientation) + (c.big ? "M" : "I") + ".jpg";
    SCOPED_TRACE(name);
    const std::string photo = test::WithExifOrientation(jpeg, c.orientation, c.big);
    test::WriteFileText(dir.Path() / name, photo);
    const fs::path path = Print(name);
    PrintedPdf out(path);
    ASSERT_EQ(out.Pages(), 1);
    const auto image = out.Render(0);
    EXPECT_EQ(image.InkBox(), c.box);
    EXPECT_EQ(RedCorner(image), c.red);
    EXPECT_NE(test::ReadFileText(path).find(photo), std::string::npos) << "the JPEG was not passed through";
  }

  // The name's size and place and its paper orientation apply to the upright photo: a 2 x 3 inch label of
  // a photo stored sideways is filled, not squeezed; "PO=L" turns the paper, not the photo.
  test::WriteFileText(dir.Path() / "label_PW=2_PH=3_PX=1.jpg", test::WithExifOrientation(jpeg, 6));
  {
    const auto image = PrintedPdf(Print("label_PW=2_PH=3_PX=1.jpg")).Render(0);
    EXPECT_EQ(image.InkBox(), (std::vector<int>{72, 0, 216, 216}));
    EXPECT_EQ(RedCorner(image), "top right");
  }
  test::WriteFileText(dir.Path() / "photo_PO=L.jpg", test::WithExifOrientation(jpeg, 8));
  {
    PrintedPdf out(Print("photo_PO=L.jpg"));
    EXPECT_EQ(out.Size(0), (std::pair<double, double>{842, 595}));
    const auto image = out.Render(0);
    EXPECT_EQ(image.InkBox(), (std::vector<int>{0, 0, 397, 595}));
    EXPECT_EQ(RedCorner(image), "bottom left");
  }
  // The picture's resolution goes with its axes: 160 rows at 144 dpi become the upright width.
  const std::string dense =
      test::ReadFileText(test::SaveMarked(dir.Path() / "dense.jpg", FIF_JPEG, 240, 160, 72, 144, 90));
  test::WriteFileText(dir.Path() / "dense-6.jpg", test::WithExifOrientation(dense, 6));
  EXPECT_EQ(PrintedPdf(Print("dense-6.jpg")).Render(0).InkBox(), (std::vector<int>{0, 0, 281, 842}));
}

TEST_F(ImageFileTest, AFileThatIsNoPictureFailsBeforeAnythingPrints) {
  test::SaveMarked(dir.Path() / "whole.png", FIF_PNG, 200, 200);
  const std::string png = test::ReadFileText(dir.Path() / "whole.png");
  test::WriteFileText(dir.Path() / "cut.png", png.substr(0, png.size() / 3));
  test::WriteFileText(dir.Path() / "junk.png", "this is no picture at all\n");
  test::WriteFileText(dir.Path() / "empty.jpg", "");
  // A JPEG start with nothing after it.
  test::WriteFileText(dir.Path() / "stub.jpg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11));
  for (const char* name : {"cut.png", "junk.png", "empty.jpg", "stub.jpg"}) {
    TJobFileImageInfo info = Info(name);
    EXPECT_EQ(ErrorOf([&] { info.CreateFile(printer)->DoPrint(); }), "Could not load image file.") << name;
    EXPECT_FALSE(printer.Printing());
  }
  // A header that claims more pixels than may be printed is refused before anything is decoded.
  test::WriteFileText(dir.Path() / "huge.png", test::PngClaiming(40000, 40000));
  TJobFileImageInfo huge = Info("huge.png");
  EXPECT_EQ(ErrorOf([&] { huge.CreateFile(printer); }),
            "The image is too large to print (40000 x 40000 pixels)");
  TJobFileImageInfo missing = Info("missing.png");
  EXPECT_EQ(ErrorOf([&] { missing.CreateFile(printer); }).rfind("Cannot open file", 0), 0u);
}

TEST_F(ImageFileTest, AutomaticKindsComeFromTheNameUntilTheFileIsThere) {
  test::SaveMarked(dir.Path() / "picture.dat", FIF_PNG, 10, 10);
  EXPECT_EQ(ChooseFileKind((dir.Path() / "picture.dat").string()), TFileKind::Image);
  EXPECT_EQ(ChooseFileKind((dir.Path() / "picture.dat").string(), false), TFileKind::Generic);
  auto infos = ParseJobFileInfos(json::parse(R"([
      {"file_name": "photo.JPG", "copies": 1}, {"file_name": "scan.tiff", "copies": 1},
      {"file_name": "report.DOCX", "copies": 1}, {"file_name": "notes.md", "copies": 1}])"));
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0]->Kind(), TFileKind::Image);
  EXPECT_EQ(infos[1]->Kind(), TFileKind::Image);
  EXPECT_EQ(infos[2]->Kind(), TFileKind::DocumentGeneric);
  EXPECT_EQ(infos[3]->Kind(), TFileKind::Generic);
}

}  // namespace
}  // namespace velm
