// Scanning against the SANE test backend (a configuration of the test's own through SANE_CONFIG_DIR:
// devices test:0 and test:1, a flatbed and a 10-sheet feeder), and the page encodings.
#include <FreeImage.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "common/HarUtils.h"
#include "devices/ClientScanJobParser.h"
#include "devices/DeviceTestSupport.h"
#include "devices/ScanImageEncoder.h"
#include "devices/ScannersWatcher.h"
#include "devices/sane/SaneScanners.h"

namespace velm {
namespace {

using test::DeviceSessionTest;
namespace fs = std::filesystem;

// The SANE session of this test program: one per process, as in the agent.
std::shared_ptr<TScannersWatcher> Scanners() {
  // Function statics are built once and destroyed in reverse order, so the directory outlives the
  // watcher. It has to last, because SANE_CONFIG_DIR points to it for the rest of the process.
  static test::TempDir config;
  static std::shared_ptr<TScannersWatcher> watcher = [] {
    // Naming only the test backend keeps real scanners on the machine out of the list that the
    // tests compare.
    test::WriteFileText(config.Path() / "dll.conf", "test\n");
    // Starts from the installed configuration and changes one option. If that file lacks the exact
    // text searched for, regex_replace returns it unchanged and the picture stays as installed.
    std::string conf = test::ReadFileText("/etc/sane.d/test.conf");
    // A picture with colours and grey levels, so that black and white has something to decide.
    conf = std::regex_replace(conf, std::regex("test-picture \"Solid black\""),
                              "test-picture \"Color pattern\"");
    test::WriteFileText(config.Path() / "test.conf", conf);
    ::setenv("SANE_CONFIG_DIR", config.Path().c_str(), 1);
    // Created last, once the files and SANE_CONFIG_DIR are in place, so that whatever it starts
    // finds this configuration.
    return std::make_shared<TScannersWatcher>(std::make_unique<TSaneScanners>(VELM_SCANNER_WORKER));
  }();
  // The static keeps its own reference, so the session survives each test's manager and is shared
  // by the next one.
  return watcher;
}

// Decodes an encoded picture; returns its width, height and bits per pixel.
struct Picture {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  int width = 0, height = 0, bpp = 0;
};
// Bytes that cannot be decoded leave the sizes and depth at 0, so a bad picture shows up as a
// failed comparison in the caller.
Picture Decode(const std::vector<std::uint8_t>& bytes) {
  Picture picture;
  // FreeImage wraps the caller's buffer without copying it, so bytes must live until the stream is
  // closed. The cast is needed only because the parameter is not const.
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  picture.format = FreeImage_GetFileTypeFromMemory(memory, 0);
  if (FIBITMAP* bitmap = FreeImage_LoadFromMemory(picture.format, memory, 0)) {
    picture.width = static_cast<int>(FreeImage_GetWidth(bitmap));
    picture.height = static_cast<int>(FreeImage_GetHeight(bitmap));
    picture.bpp = static_cast<int>(FreeImage_GetBPP(bitmap));
    // The bitmap and the memory stream are separate objects, and each needs its own release.
    FreeImage_Unload(bitmap);
  }
  FreeImage_CloseMemory(memory);
  return picture;
}

class ScanJobs : public DeviceSessionTest {
 protected:
  void SetUp() override {
    // Must come first: the base creates manager_ and connection_, which the lines below and Scan
    // use.
    DeviceSessionTest::SetUp();
    auto services = std::make_shared<TServices>();
    services->Add(Scanners());
    manager_->SetServices(services);
  }
  // Runs a scan job to its end marker; returns the binary messages without their id, and the texts.
  struct Outcome {
    // This id's envelopes up to its end marker, or those that had arrived when the wait ran out.
    std::vector<json> texts;
    // Payloads in order of arrival. The message that closes a batch holds nothing but the id, so
    // it appears here as an empty vector.
    std::vector<std::vector<std::uint8_t>> binaries;
  };
  // Binary messages carry their id as the last bytes: "abcd1" for id "1" gives the payload "abcd".
  // Since they are matched by that suffix, no id used within a test may be the ending of another,
  // as "1" is of "11".
  Outcome Scan(const std::string& id, const json& data) {
    Send(id, "scan_job", data);
    Outcome outcome;
    // The binaries are collected only after this wait, because the end marker comes behind the
    // last of them.
    outcome.texts = WaitEnd(id, std::chrono::seconds(120));
    for (const auto& message : connection_->Messages()) {
      // The size is checked first: for a message shorter than the id, the iterator computed for
      // the comparison would lie before the start of the buffer.
      if (!message.binary || message.bytes.size() < id.size() ||
          !std::equal(id.begin(), id.end(), message.bytes.end() - static_cast<std::ptrdiff_t>(id.size())))
        continue;
      outcome.binaries.emplace_back(message.bytes.begin(),
                                    message.bytes.end() - static_cast<std::ptrdiff_t>(id.size()));
    }
    return outcome;
  }
  static json Started() { return Result({{"result", "Parsing OK. Starting scanning"}}); }
};

// Most cases hold several faults, and the one reported fixes the order: name, pixel mode,
// resolution, output format. The first case has a bad pixel mode, no resolution and a bad format,
// yet only the name is complained about.
TEST(ScanJobParser, ChecksRunInOrderWithTheirTexts) {
  struct Case {
    json data;
    const char* error;
  } cases[] = {
      {json{{"pixel_mode", 3}, {"output_image_format", 9}}, "Scanner name is required"},
      {json{{"scanner_name", ""}, {"resolution", 300}}, "Scanner name is required"},
      {json{{"scanner_name", "s"}, {"pixel_mode", 3}}, "Invalid pixel mode"},
      {json{{"scanner_name", "s"}, {"pixel_mode", 2}, {"output_image_format", 4}}, "Resolution is required"},
      {json{{"scanner_name", "s"}, {"resolution", 300}, {"output_image_format", 4}},
       "Invalid output image format"},
  };
  for (const Case& c : cases) {
    try {
      TClientScanJobParser parsed(c.data);
      // Reached only when the constructor did not throw. ADD_FAILURE records it and lets the
      // remaining cases run.
      ADD_FAILURE() << c.data.dump() << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.data.dump();
    }
  }
  // Only the two required fields are given, so the values below are the parser's own defaults.
  TClientScanJobParser defaults(json{{"scanner_name", "s"}, {"resolution", 300}});
  EXPECT_EQ(defaults.PixelMode, TPixelMode::Color);
  EXPECT_EQ(defaults.OutputImageFormat, TScanFormat::Jpeg);
  EXPECT_EQ(defaults.FeederCount, 1);
  EXPECT_EQ(defaults.JpgCompressionQuality, 100);
  EXPECT_EQ(defaults.Threshold, 128);
}

TEST_F(ScanJobs, TheListNamesTheSaneDevices) {
  // Two envelopes are expected: the list and the end marker.
  auto envelopes = test::SendRequest(*manager_, *connection_, "l", "scanner_list");
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0]["data"]["result"], json::array({"test:0", "test:1"}));
}

TEST_F(ScanJobs, BadRequestsAreAnsweredWithTheirErrors) {
  // A refused job never gets the "Starting scanning" message, but its error is still followed by
  // the end marker.
  EXPECT_EQ(WithoutIds(Scan("1", {{"resolution", 50}}).texts),
            (std::vector<json>{Error("Scanner name is required"), End()}));
  // Device names are matched with their case: test:0 exists, Test:0 does not.
  EXPECT_EQ(WithoutIds(Scan("2", {{"scanner_name", "Test:0"}, {"resolution", 50}}).texts),
            (std::vector<json>{Error("The specified scanner name `Test:0` is not valid."), End()}));
}

TEST_F(ScanJobs, AFlatbedPageArrivesAsOnePngThenTheEmptyMessageAndTheEndMarker) {
  auto outcome = Scan("1", {{"scanner_name", "test:0"}, {"resolution", 25}, {"output_image_format", 1}});
  EXPECT_EQ(WithoutIds(outcome.texts), (std::vector<json>{Started(), End()}));
  // One page and the closing empty message. An ASSERT, since the lines below index both.
  ASSERT_EQ(outcome.binaries.size(), 2u);
  EXPECT_TRUE(outcome.binaries[1].empty());
  const Picture picture = Decode(outcome.binaries[0]);
  EXPECT_EQ(picture.format, FIF_PNG);
  // The test device's own default area, 80 x 100 mm at 25 dpi, not its whole 200 mm bed: a scan without
  // geometry sets no frame.
  EXPECT_NEAR(picture.width, 79, 1);
  // 80 mm / 25.4 x 25 dpi is 78.7 pixels and 100 mm is 98.4; the tolerance of one leaves room for
  // rounding.
  EXPECT_NEAR(picture.height, 98, 1);
  // No pixel mode was asked for, so the colour default applies: three channels of 8 bits.
  EXPECT_EQ(picture.bpp, 24);
}

TEST_F(ScanJobs, TheFeederGivesTheAskedNumberOfSheets) {
  auto outcome = Scan("1", {{"scanner_name", "test:0"},
                            {"resolution", 10},
                            {"enable_feeder", true},
                            {"feeder_count", 2},
                            {"pixel_mode", 0}});
  EXPECT_EQ(WithoutIds(outcome.texts), (std::vector<json>{Started(), End()}));
  // Two sheets plus the closing empty message, although the feeder holds more.
  ASSERT_EQ(outcome.binaries.size(), 3u);
  // The request names no output format, so this also checks the JPEG default in a real scan.
  EXPECT_EQ(Decode(outcome.binaries[0]).format, FIF_JPEG);
  EXPECT_EQ(Decode(outcome.binaries[1]).bpp, 8);  // grey
  EXPECT_TRUE(outcome.binaries[2].empty());

  // Below 1: every sheet (the test feeder holds 10).
  outcome = Scan(
      "2", {{"scanner_name", "test:1"}, {"resolution", 10}, {"enable_feeder", true}, {"feeder_count", 0}});
  // Ten sheets plus the closing empty message.
  ASSERT_EQ(outcome.binaries.size(), 11u);
  EXPECT_TRUE(outcome.binaries[10].empty());
}

TEST_F(ScanJobs, BlackAndWhiteTiffIsOneBitByThresholdOrDithering) {
  for (int dither : {0, 1, 7}) {
    // Each pass needs its own id, because the connection still holds the messages of the earlier
    // passes and Scan picks them out by id.
    const std::string id = "bw" + std::to_string(dither);
    auto outcome = Scan(id, {{"scanner_name", "test:0"},
                             {"resolution", 25},
                             {"pixel_mode", 2},
                             {"output_image_format", 2},
                             {"threshold", 200},
                             {"dither", dither}});
    ASSERT_EQ(outcome.binaries.size(), 2u) << dither;
    const Picture picture = Decode(outcome.binaries[0]);
    EXPECT_EQ(picture.format, FIF_TIFF) << dither;
    // Only the format and depth are compared, not which pixels came out black.
    EXPECT_EQ(picture.bpp, 1) << dither;
  }
}

// A grey page of width x height whose left half is value and right half white.
TScanPage GreyPage(int width, int height, std::uint8_t value) {
  TScanPage page;
  page.Width = width;
  page.Height = height;
  page.Channels = 1;
  // The page starts out all white and the loop then overwrites the left half of each row. With
  // width 8, x 0 to 3 get value and 4 to 7 stay 255; an odd width leaves the middle column white.
  page.Pixels.assign(static_cast<std::size_t>(width) * height, 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width / 2; ++x) page.Pixels[static_cast<std::size_t>(y) * width + x] = value;
  return page;
}

TEST(ScanEncoding, ThresholdMakesOnlyBrighterPixelsWhite) {
  // 200 is not brighter than the threshold 200: black; 201 is: white.
  for (auto [value, white] : {std::pair{200, false}, std::pair{201, true}}) {
    // PNG is lossless, so the pixel read back is exactly the one the threshold produced.
    TClientScanJobParser job(json{{"scanner_name", "s"},
                                  {"resolution", 100},
                                  {"pixel_mode", 2},
                                  {"output_image_format", 1},
                                  {"threshold", 200}});
    const auto bytes = EncodeScanPage(GreyPage(8, 2, static_cast<std::uint8_t>(value)), job, {});
    FIMEMORY* memory =
        FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_PNG, memory, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(FreeImage_GetBPP(bitmap), 1u);
    BYTE index = 0;
    // Row 0 is the bottom one in FreeImage. That does not matter here, as column 0 lies in the
    // left half and has the same value in both rows.
    FreeImage_GetPixelIndex(bitmap, 0, 0, &index);
    // A one-bit pixel is only an index, and white may sit at either palette position, so the
    // colour is looked up instead of taking 1 for white.
    const RGBQUAD colour = FreeImage_GetPalette(bitmap)[index];
    EXPECT_EQ(colour.rgbRed == 255, white) << value;
    FreeImage_Unload(bitmap);
    FreeImage_CloseMemory(memory);
  }
}

TEST(ScanEncoding, AnA4PageAt300DpiIsAnA4PdfWithTheDocumentInformation) {
  test::TempDir dir;
  TClientScanJobParser job(json{{"scanner_name", "s"}, {"resolution", 300}, {"output_image_format", 3}});
  TScanPdfInfo info;
  // Parentheses delimit strings in PDF, so this name checks that they come through intact.
  info.Author = "Velm (Test) Co";
  info.Creator = "Velm Agent";
  info.Producer = "Velm Agent 1.2.3.4";
  info.Created = 1700000000;
  // A4 is 210 x 297 mm, which at 300 dpi makes 2480 x 3508 pixels.
  TScanPage page = GreyPage(2480, 3508, 80);
  page.Channels = 3;
  // Turns the grey page into a three-channel one: the buffer must hold width x height x 3 bytes to
  // match Channels. The old bytes stay in the first third and the rest is mid grey; the picture
  // itself is not examined, only the page around it.
  page.Pixels.resize(page.Pixels.size() * 3, 128);
  auto bytes = EncodeScanPage(page, job, info);
  test::WriteFileText(dir.Path() / "scan.pdf", std::string(bytes.begin(), bytes.end()));
  auto result = test::RunProgram("/usr/bin/pdfinfo", {(dir.Path() / "scan.pdf").string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // PDF points are 1/72 inch: 2480 / 300 x 72 is 595.2 and 3508 / 300 x 72 is 841.9.
  EXPECT_NE(result.out.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Pages:           1"), std::string::npos);
  EXPECT_NE(result.out.find("Producer:        Velm Agent 1.2.3.4"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Author:          Velm (Test) Co"), std::string::npos);
  EXPECT_NE(result.out.find("Creator:         Velm Agent"), std::string::npos);
  std::tm local{};
  const std::time_t created = 1700000000;
  localtime_r(&created, &local);
  char title[40];
  std::strftime(title, sizeof title, "Title:           Scan-%Y-%m-%d-%H-%M-%S", &local);
  EXPECT_NE(result.out.find(title), std::string::npos) << result.out;
  // pdfinfo reads the cross-reference table without complaint after the Producer was replaced.
  EXPECT_EQ(result.err, "");

  // Wider than tall: landscape.
  auto wide = EncodeScanPage(GreyPage(3508, 2480, 0), job, info);
  // This page keeps its single channel, so the PDF path is exercised with grey input too. The page
  // size follows the picture, with 842 points now the width.
  test::WriteFileText(dir.Path() / "wide.pdf", std::string(wide.begin(), wide.end()));
  result = test::RunProgram("/usr/bin/pdfinfo", {(dir.Path() / "wide.pdf").string()});
  EXPECT_NE(result.out.find("Page size:       842 x 595 pts"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace velm
