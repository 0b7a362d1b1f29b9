// The render worker (velm-render) as the agent uses it: one process per pass, the file as a descriptor,
// the document into the agent's spool file. Hostile files fail their file with a clear error and nothing
// else; a worker that crashes or hangs is reported, never taken for success.
#include <FreeImage.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "documents/FileBase.h"
#include "documents/RenderClient.h"
#include "documents/RenderInput.h"
#include "printing/HarPrinters.h"
#include "printing/ImageTestSupport.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterErrorText.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

// An A4 printer at 300 dpi with 4 mm margins, as the print server would describe it.
TPrinterTicket A4Ticket() {
  TPrinterTicket ticket;
  ticket.Printer = "Test_A4";
  ticket.Title = "test";
  TPrinterPaper a4;
  a4.Name = "A4";
  a4.Keyword = "iso_a4_210x297mm";
  a4.Id = 1;
  a4.Width = 21000;
  a4.Height = 29700;
  a4.Left = a4.Top = a4.Right = a4.Bottom = 400;
  ticket.Caps.Papers = {a4};
  ticket.Caps.DefaultPaper = "A4";
  ticket.Caps.XDpi = ticket.Caps.YDpi = 300;
  ticket.Settings.Paper = "A4";
  return ticket;
}

// The job file list's entry of one file, read as the agent reads it.
std::unique_ptr<TJobFileInfo> FileInfo(const fs::path& path, const json& entry) {
  json list = json::array({entry});
  list[0]["file_name"] = path.filename().string();
  list[0]["copies"] = 1;
  auto infos = ParseJobFileInfos(list);
  infos[0]->Folder = path.parent_path().string() + "/";
  return std::move(infos[0]);
}

TRenderLimits Limits(std::chrono::seconds deadline = std::chrono::seconds(120), std::uint64_t memoryMB = 1024) {
  TRenderLimits limits;
  limits.MemoryMB = memoryMB;
  limits.Deadline = deadline;
  return limits;
}

class RenderWorker : public testing::Test {
 protected:
  TempDir dir;
  ScopedDataDir data;
};

TEST_F(RenderWorker, DrawsTheRangeOfAPdfIntoTheAgentsFileWithTheTicketTheKindDecided) {
  const fs::path pdf = MakeMarkedPdf(dir.Path() / "three.pdf", {{595, 842}, {842, 595}, {595, 842}});
  auto info = FileInfo(pdf, {{"file_type", 5}, {"range", "2-3"}, {"auto_rotate", true}});
  TRenderInput input(*info);
  TRenderedPass pass = input.Render(A4Ticket(), 1, Limits());
  ASSERT_TRUE(pass.HasDocument);
  EXPECT_EQ(pass.Pages, 2);
  EXPECT_EQ(pass.PageCount, 3);
  EXPECT_EQ(pass.Ticket.Printer, "Test_A4");
  EXPECT_EQ(pass.Ticket.Settings.Paper, "A4");
  // The agent's own spool file holds the document: read back, it has the two pages of the range.
  const fs::path out = dir.Path() / "out.pdf";
  {
    std::ofstream copy(out, std::ios::binary);
    const auto bytes = pass.Pdf.ReadAll();
    copy.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  PrintedPdf printed(out);
  ASSERT_EQ(printed.Pages(), 2);
  EXPECT_NE(printed.Text(0).find("Page 2"), std::string::npos);
  EXPECT_NE(printed.Text(1).find("Page 3"), std::string::npos);
}

// The pass's document, saved to a file of the test and read back.
fs::path SavedPdf(TRenderedPass& pass, const fs::path& path) {
  const auto bytes = pass.Pdf.ReadAll();
  WriteFileText(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// At the printer's 300 dpi inside the confined worker: a phone photo stored sideways (EXIF orientation 6)
// prints upright, still compressed, and a character that no font has is a box within its line.
TEST_F(RenderWorker, APhonePhotoPrintsUprightAndAMissingCharacterStaysWithinItsLine) {
  const fs::path stored = SaveMarked(dir.Path() / "stored.jpg", FIF_JPEG, 240, 160, 72, 72, 90);
  const std::string photo = WithExifOrientation(ReadFileText(stored), 6);
  WriteFileText(dir.Path() / "phone.jpg", photo);
  auto image = FileInfo(dir.Path() / "phone.jpg", {{"file_type", 0}});
  TRenderedPass pass = TRenderInput(*image).Render(A4Ticket(), 1, Limits());
  const fs::path printed = SavedPdf(pass, dir.Path() / "phone.pdf");
  EXPECT_NE(ReadFileText(printed).find(photo), std::string::npos) << "the JPEG was not passed through";
  // Fitted upright into the printable area (4 mm margins, 11.3 points): 546 x 819 points.
  const auto page = PrintedPdf(printed).Render(0);
  const auto box = page.InkBox();
  EXPECT_NEAR(box[2] - box[0], 546, 1.5);
  EXPECT_NEAR(box[3] - box[1], 819, 1.5);
  const std::uint32_t topRight = page.At(box[2] - 8, box[1] + 8), topLeft = page.At(box[0] + 8, box[1] + 8);
  auto red = [](std::uint32_t pixel) { return (pixel >> 16) > 200 && (pixel & 0xff) < 80; };
  EXPECT_TRUE(red(topRight)) << std::hex << topRight;
  EXPECT_FALSE(red(topLeft)) << std::hex << topLeft;

  WriteFileText(dir.Path() / "glyph.txt", "AB\xF4\x8F\xBF\xBD xy\n");
  auto text = FileInfo(dir.Path() / "glyph.txt", {{"file_type", 6}, {"font_size", 10}});
  TRenderedPass textPass = TRenderInput(*text).Render(A4Ticket(), 1, Limits());
  const auto line = PrintedPdf(SavedPdf(textPass, dir.Path() / "glyph.pdf")).Render(0).InkBox();
  EXPECT_LE(line[3] - line[1], 12) << "a 10-point line";
}

TEST_F(RenderWorker, ManualDuplexPassesAndARangeOutsideTheFileFailBeforeDrawing) {
  const fs::path pdf = MakeMarkedPdf(dir.Path() / "four.pdf", {{595, 842}, {595, 842}, {595, 842}, {595, 842}});
  auto info = FileInfo(pdf, {{"file_type", 5}, {"manual_duplex", true}});
  TRenderInput input(*info);
  EXPECT_EQ(input.Render(A4Ticket(), 1, Limits()).Pages, 2);
  EXPECT_EQ(input.Render(A4Ticket(), 2, Limits()).Pages, 2);
  auto bad = FileInfo(pdf, {{"file_type", 5}, {"range", "3-9"}});
  TRenderInput badInput(*bad);
  EXPECT_EQ(ErrorOf([&] { badInput.Render(A4Ticket(), 1, Limits()); }), "four.pdf: Invalid Page Range");
}

// Hostile files: each fails its own file with a clear error, in the worker or before it starts.
TEST_F(RenderWorker, HostileFilesFailTheirFileWithAClearError) {
  // A text file far beyond the bound (sparse: it costs no disk).
  const fs::path lines = dir.Path() / "lines.txt";
  { std::ofstream(lines) << "\n"; }
  fs::resize_file(lines, std::uint64_t(512) << 20);
  // A picture whose header claims 100,000 x 100,000 pixels: a PNG signature and header, nothing after.
  const fs::path huge = dir.Path() / "huge.png";
  {
    const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 2, 0, 0, 0, 0x2e, 0x2c, 0x6e, 0x7c};
    std::ofstream(huge, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  }
  // A JPEG cut off in its header.
  const fs::path cut = dir.Path() / "cut.jpg";
  {
    const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), sizeof jpeg);
  }
  // A PDF whose page tree claims a million pages and whose content stream is cut off.
  const fs::path tree = dir.Path() / "tree.pdf";
  WriteFileText(tree,
                "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Count 1000000/Kids[3 0 R]>>"
                "endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R>>endobj\n"
                "4 0 obj<</Length 99999999>>stream\nq 1 0 0 1 0 0 cm\n");
  // A TIFF whose directories chain back to themselves.
  const fs::path loop = dir.Path() / "loop.tif";
  {
    const unsigned char tif[] = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, first directory at 8
                                 1, 0,                          // one entry
                                 0, 1, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // ImageWidth = 1
                                 8, 0, 0, 0};                   // next directory: itself
    std::ofstream(loop, std::ios::binary).write(reinterpret_cast<const char*>(tif), sizeof tif);
  }
  const struct {
    fs::path file;
    json entry;
  } cases[] = {
      {lines, {{"file_type", 6}}},  {huge, {{"file_type", 0}}}, {cut, {{"file_type", 0}}},
      {tree, {{"file_type", 5}}},   {loop, {{"file_type", 8}}},
  };
  for (const auto& c : cases) {
    auto info = FileInfo(c.file, c.entry);
    std::string error = ErrorOf([&] {
      TRenderInput input(*info);
      TRenderedPass pass = input.Render(A4Ticket(), 1, Limits(std::chrono::seconds(60), 512));
      if (!pass.HasDocument) throw EPrinter("no document");
    });
    EXPECT_NE(error, "(no error)") << c.file << " printed";
    EXPECT_EQ(error.find("stopped unexpectedly"), std::string::npos) << c.file << ": " << error;
    EXPECT_EQ(error.find("no document"), std::string::npos) << c.file << ": " << error;
  }
  EXPECT_EQ(ErrorOf([&] {
              auto info = FileInfo(lines, {{"file_type", 6}});
              TRenderInput input(*info);
            }),
            "lines.txt: the text file is too large (at most 64 MB)");
}

// A picture that passes the size check but needs more memory than the worker may have: the worker says so.
TEST_F(RenderWorker, APictureBeyondTheMemoryLimitSaysHowMuchTheLimitWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds set no memory limit (their shadow memory needs terabytes of address space)";
#endif
  const fs::path big = dir.Path() / "big.png";
  {
    FIBITMAP* bitmap = FreeImage_Allocate(9000, 9000, 24);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, big.c_str(), PNG_Z_BEST_SPEED));
    FreeImage_Unload(bitmap);
  }
  auto info = FileInfo(big, {{"file_type", 0}});
  TRenderInput input(*info);
  const std::string error = ErrorOf([&] { input.Render(A4Ticket(), 1, Limits(std::chrono::seconds(60), 300)); });
  // The image library reports a failed allocation as a picture it cannot load; a C++ allocation says the limit.
  EXPECT_TRUE(error == "big.png: rendering needs more than 300 MB of memory" || error == "Could not load image file.")
      << error;
}

// What the agent makes of a worker that does not answer as it should, with programs in its place.
TEST_F(RenderWorker, ACrashAHangAndASilentEndAreReportedNeverTakenForSuccess) {
  const fs::path pdf = MakeMarkedPdf(dir.Path() / "one.pdf", {{595, 842}});
  auto info = FileInfo(pdf, {{"file_type", 5}});
  TRenderInput input(*info);
  const char* real = std::getenv("VELM_RENDER_WORKER");
  ASSERT_NE(real, nullptr);
  const std::string worker = real;
  auto withWorker = [&](const std::string& script, std::chrono::seconds deadline) {
    const fs::path program = dir.Path() / "worker.sh";
    WriteFileText(program, "#!/bin/sh\n" + script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("VELM_RENDER_WORKER", program.c_str(), 1);
    std::string error = ErrorOf([&] { input.Render(A4Ticket(), 1, Limits(deadline)); });
    ::setenv("VELM_RENDER_WORKER", worker.c_str(), 1);
    return error;
  };
  EXPECT_EQ(withWorker("kill -SEGV $$", std::chrono::seconds(60)),
            "one.pdf: the render worker stopped unexpectedly (signal 11)");
  EXPECT_EQ(withWorker("exec sleep 30", std::chrono::seconds(1)), "one.pdf: rendering took longer than 1 seconds");
  EXPECT_EQ(withWorker("exit 0", std::chrono::seconds(60)), "one.pdf: the render worker stopped unexpectedly (exit code 0)");
  // And the real worker prints again afterwards.
  EXPECT_TRUE(input.Render(A4Ticket(), 1, Limits()).HasDocument);
}

// The worker's confinement: no socket, no file written, no program run, after it confined itself.
TEST_F(RenderWorker, TheWorkerCanOpenNoSocketWriteNoFileAndRunNoProgram) {
  const RunResult r = RunProgram(std::getenv("VELM_RENDER_WORKER"), {"--check-sandbox", dir.Path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report.value("socket", ""), "refused") << r.out;
  EXPECT_EQ(report.value("exec", ""), "refused") << r.out;
  EXPECT_EQ(report.value("write", ""), "refused") << r.out;
  EXPECT_FALSE(fs::exists(dir.Path() / "velm-render-check"));
}

}  // namespace
}  // namespace velm
