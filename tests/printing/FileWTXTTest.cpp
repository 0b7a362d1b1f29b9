// Text files printed on the canvas of a scripted device at 72 dpi (one device pixel per point), read back
// from the printed PDF with poppler: pages of lines, wrapping and the alignments, page ranges, colours,
// orientation, bad text and fonts that are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "documents/render/FileWTXT.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterErrorText.h"
#include "printing/ScriptedDevice.h"
#include "printing/TextTestSupport.h"
#include "documents/render/TextMeasure.h"
#include "runtime/EventLog.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;
using test::NumberedLines;
using test::NumbersOn;
using test::PrintedPdf;
using test::Range;

constexpr TRect kA4{0, 0, 595, 842};

class TextFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTxtKind(); }

  TextFileTest() : printer({"Office"}) {
    printer.dpi = 72;
    SetPaper(kA4);
    logger().UseFile(dir.Path() / "events.log");
  }
  void SetPaper(TRect paper) {
    printer.papers = {{"A4", 9}};
    printer.rects["A4"] = TPaperArea{paper, paper};
  }
  TJobFileTXTInfo Info(const std::string& name, const std::string& content) {
    test::WriteFileText(dir.Path() / name, content);
    TJobFileTXTInfo info;
    info.Folder = dir.Path().string() + "/";
    info.FileName = name;
    info.Copies = 1;
    info.FontName = "DejaVu Sans";
    info.FontSize = 12;
    return info;
  }
  std::unique_ptr<TFileWTXT> Open(TJobFileTXTInfo& info) {
    std::unique_ptr<TFileBase> file = info.CreateFile(printer);
    return std::unique_ptr<TFileWTXT>(static_cast<TFileWTXT*>(file.release()));
  }
  fs::path Output(const std::string& name) { return printer.SaveOutput(dir.Path() / name); }
  // The messages of the event log entries written during the test, one a line.
  std::string Events() {
    std::string messages;
    if (!fs::exists(dir.Path() / "events.log")) return messages;
    std::istringstream lines(test::ReadFileText(dir.Path() / "events.log"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) messages += json::parse(line).value("message", "") + "\n";
    return messages;
  }

  test::ScopedDataDir data;
  test::TempDir dir;
  ScriptedDevice printer;
};

TEST_F(TextFileTest, FortyFiveLinesAtTwentyLinesAPagePrintTwentyTwentyAndFive) {
  // The line height of the font on this device, from a first layout; then a paper whose height between
  // the half-inch margins holds twenty and a half lines.
  TJobFileTXTInfo probe = Info("probe.txt", "x\n");
  const std::int32_t lineHeight = Open(probe)->GetLineHeight();
  ASSERT_GT(lineHeight, 12);  // 12 points are 12 device pixels here; the line box is taller
  SetPaper({0, 0, 595, 72 + 20 * lineHeight + lineHeight / 2});

  TJobFileTXTInfo info = Info("lines.txt", NumberedLines(45));
  auto file = Open(info);
  EXPECT_EQ(file->GetLinesPerPage(), 20);
  ASSERT_EQ(file->GetPageCount(), 3);
  file->DoPrint();
  const fs::path printed = Output("lines.pdf");
  PrintedPdf out(printed);
  ASSERT_EQ(out.Pages(), 3);
  EXPECT_EQ(NumbersOn(out.Text(0)), Range(1, 20));
  EXPECT_EQ(NumbersOn(out.Text(1)), Range(21, 40));
  EXPECT_EQ(NumbersOn(out.Text(2)), Range(41, 45));
  // The same as the command-line reader sees it.
  const test::RunResult text =
      test::RunProgram("/usr/bin/pdftotext", {"-f", "3", "-l", "3", printed.string(), "-"});
  EXPECT_EQ(NumbersOn(text.out), Range(41, 45)) << text.out;

  // The first line starts at the top margin; each next one a line height lower.
  const auto box = out.Render(2).InkBox();
  EXPECT_GE(box[1], 36);
  EXPECT_LT(box[1], 36 + lineHeight / 2);
  EXPECT_GT(box[3], 36 + 4 * lineHeight);
  EXPECT_LE(box[3], 36 + 5 * lineHeight);
}

TEST_F(TextFileTest, RangesReverseOrderAndBadPagesFollowTheLaidOutPages) {
  SetPaper({0, 0, 595, 72 + 10 * 20});  // fewer lines than at 20 lines a page, whatever the line height
  TJobFileTXTInfo info = Info("pages.txt", NumberedLines(45));
  const int perPage = Open(info)->GetLinesPerPage();
  const int pages = (45 + perPage - 1) / perPage;
  ASSERT_GE(pages, 3);

  info.Range = "3,1";
  Open(info)->DoPrint();
  {
    PrintedPdf out(Output("range.pdf"));
    ASSERT_EQ(out.Pages(), 2);
    EXPECT_EQ(NumbersOn(out.Text(0)), Range(2 * perPage + 1, 3 * perPage));
    EXPECT_EQ(NumbersOn(out.Text(1)), Range(1, perPage));
  }
  info.Range = "1-2";
  info.Reverse = true;
  Open(info)->DoPrint();
  {
    PrintedPdf out(Output("reverse.pdf"));
    ASSERT_EQ(out.Pages(), 2);
    EXPECT_EQ(NumbersOn(out.Text(0)), Range(perPage + 1, 2 * perPage));
  }

  info.Reverse = false;
  info.Range = "2-" + std::to_string(pages + 1);
  EXPECT_EQ(ErrorOf([&] { Open(info)->DoPrint(); }), "pages.txt: Invalid Page Range");
  // Pages the range rule lets through but the text does not have, and entries that are no numbers.
  auto file = Open(info);
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"0"}); }),
            "pages.txt: page 0 does not exist (the text has " + std::to_string(pages) + " pages)");
  EXPECT_EQ(ErrorOf([&] { file->PrintPages({"1", "x2"}); }), "'x2' is not a valid integer value");
  // The page before the bad entry still printed, alone.
  PrintedPdf out(Output("partial.pdf"));
  EXPECT_EQ(out.Pages(), 1);
  EXPECT_FALSE(printer.Printing());
}

// Each alignment on one page: where the ink of a short line lands between the one-inch margins, and how a
// paragraph too long for the width is cut into lines.
TEST_F(TextFileTest, AlignmentsPlaceAndWrapTheLines) {
  const std::string word = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  std::string paragraph;
  for (int i = 0; i < 4; ++i) paragraph += word;
  paragraph += "end";
  const double left = 72, right = 595 - 72, width = right - left;

  struct Case {
    std::int32_t alignment;
    const char* what;
  } cases[] = {{0, "left"}, {1, "centred"}, {2, "right"}, {3, "justified"}, {4, "no wrapping"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TJobFileTXTInfo info = Info("short.txt", "Hello world\n");
    info.Alignment = c.alignment;
    info.MarginLeft = info.MarginRight = 1.0;
    info.CreateFile(printer)->DoPrint();
    const auto box = PrintedPdf(Output("short.pdf")).Render(0).InkBox();
    const double middle = (box[0] + box[2]) / 2.0;
    switch (c.alignment) {
      case 1:
        EXPECT_NEAR(middle, left + width / 2, 2.0);
        break;
      case 2:
        EXPECT_NEAR(box[2], right, 2.0);
        break;
      default:  // a short line stays at the left margin, justified or not
        EXPECT_NEAR(box[0], left, 2.0);
    }

    TJobFileTXTInfo longInfo = Info("long.txt", paragraph + "\n\nshort last\n");
    longInfo.Alignment = c.alignment;
    longInfo.MarginLeft = longInfo.MarginRight = 1.0;
    auto file = Open(longInfo);
    const auto& lines = file->LaidOutLines();
    if (c.alignment == 4) {
      EXPECT_EQ(lines, (std::vector<std::string>{paragraph, "", "short last"}));
      continue;
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[lines.size() - 2], "");  // the empty line of the file
    EXPECT_EQ(lines.back(), "short last");
    // Greedy wrapping at spaces: no word lost, each line fits, and the next line's first word would not.
    TCanvasFont font;
    font.Name = "DejaVu Sans";
    font.Size = 12;
    TTextMeasure measure(font, 72);
    std::string joined;
    std::size_t padded = 0;
    const std::size_t wrapped = lines.size() - 2;
    for (std::size_t i = 0; i < wrapped; ++i) {
      std::istringstream words(lines[i]);
      std::string natural, w;
      while (words >> w) natural += (natural.empty() ? "" : " ") + w;
      joined += (joined.empty() ? "" : " ") + natural;
      EXPECT_LE(measure.Width(natural), width) << lines[i];
      if (i + 1 < wrapped) {
        const std::string next = lines[i + 1].substr(0, lines[i + 1].find(' '));
        EXPECT_GT(measure.Width(natural + " " + next), width) << lines[i];
        if (c.alignment == 3) {
          // Padded with extra spaces up to less than one space short of the right margin.
          padded += lines[i].size() > natural.size();
          EXPECT_LE(measure.Width(lines[i]), width + 0.01) << lines[i];
          EXPECT_GT(measure.Width(lines[i]), width - measure.Width(" ")) << lines[i];
        } else {
          EXPECT_EQ(lines[i], natural);
        }
      } else {
        EXPECT_EQ(lines[i], natural) << "the last line of a paragraph keeps its spacing";
      }
    }
    EXPECT_EQ(joined, paragraph);
    if (c.alignment == 3) {
      EXPECT_GT(padded, 0u);
    }

    file->PrintPages({"1"});
    const auto image = PrintedPdf(Output("long.pdf")).Render(0);
    const auto ink = image.InkBox();
    EXPECT_GE(ink[0], left - 1);
    EXPECT_LE(ink[2], right + 1);
    if (c.alignment == 3 || c.alignment == 2) {
      EXPECT_GT(ink[2], right - 6);
    }
  }
}

TEST_F(TextFileTest, ACharacterNoFontHasPrintsAsABoxOfTheTextsSize) {
  // On a 300-dpi device, where the canvas scales device pixels down to points. U+10FFFD is a private use
  // character that no font has: it prints as a box of its code, which must stay within its line (it was
  // three lines tall) and be drawn as wide as it was measured, so that a centred line stays centred.
  printer.dpi = 300;
  SetPaper({0, 0, 2480, 3508});
  const std::string missing = "\xF4\x8F\xBF\xBD";
  auto print = [&](const std::string& line, std::int32_t alignment, std::int32_t* lineHeight = nullptr) {
    TJobFileTXTInfo info = Info("glyph.txt", line + "\n");
    info.Alignment = alignment;
    auto file = Open(info);
    if (lineHeight) *lineHeight = file->GetLineHeight();
    file->DoPrint();
    return PrintedPdf(Output("glyph.pdf")).Render(0).InkBox();  // in points
  };
  std::int32_t lineHeight = 0;
  const auto boxed = print("AB" + missing + "xy", TFileWTXT::kLeft, &lineHeight);
  const auto plain = print("ABxy", TFileWTXT::kLeft);
  const double linePoints = lineHeight * 72.0 / 300;
  ASSERT_GT(linePoints, 12);
  EXPECT_LE(boxed[3] - boxed[1], linePoints) << "taller than its line";
  EXPECT_LE(boxed[3], plain[3] + 1) << "below the line's text";
  const int boxWidth = (boxed[2] - boxed[0]) - (plain[2] - plain[0]);
  EXPECT_GT(boxWidth, 4) << "no box drawn";
  EXPECT_LT(boxWidth, 18) << "wider than one and a half times the text's size";

  const auto centred = print(missing + missing + missing, TFileWTXT::kCenter);
  EXPECT_NEAR((centred[0] + centred[2]) / 2.0, 595 / 2.0, 2.0);
}

TEST_F(TextFileTest, SpacesAreSpreadFromTheLeftAndAWordWiderThanThePageStaysWhole) {
  TCanvasFont font;
  font.Name = "DejaVu Sans Mono";  // every character as wide as a space
  font.Size = 12;
  TTextMeasure measure(font, 72);
  const double cell = measure.Width(" ");
  // Room between the margins for 13.5 characters: "aa bb cc dd" (11) takes 2 extra spaces, after its
  // first two spaces.
  const std::int32_t widthPx = static_cast<std::int32_t>(std::ceil(13.5 * cell));
  SetPaper({0, 0, widthPx, 842});
  TJobFileTXTInfo info = Info("mono.txt", "aa bb cc dd ee\nxxxxxxxxxxxxxxxxxxxxxxxxxx yy\n");
  info.FontName = "DejaVu Sans Mono";
  info.MarginLeft = info.MarginRight = 0;
  info.Alignment = 3;
  auto file = Open(info);
  EXPECT_EQ(file->LaidOutLines(),
            (std::vector<std::string>{"aa  bb  cc dd", "ee", "xxxxxxxxxxxxxxxxxxxxxxxxxx", "yy"}));
}

TEST_F(TextFileTest, TextThatIsNotUtf8IsRefusedAndLineEndsOfAnyKindSplitLines) {
  for (const std::string& bad :
       {std::string("\xff\xfeH\0i\0", 6), std::string("caf\xe9\n"), std::string("a\0b", 3)}) {
    TJobFileTXTInfo info = Info("bad.txt", bad);
    EXPECT_EQ(ErrorOf([&] { info.CreateFile(printer); }), "bad.txt: the file is not UTF-8 text");
  }
  TJobFileTXTInfo info = Info("mixed.txt",
                              "\xEF\xBB\xBF"
                              "one\r\ntwo\rthree\n\nfive \xC3\x91\n");
  EXPECT_EQ(Open(info)->LaidOutLines(),
            (std::vector<std::string>{"one", "two", "three", "", "five \xC3\x91"}));
  // An empty file is one blank page.
  TJobFileTXTInfo empty = Info("empty.txt", "");
  auto file = Open(empty);
  EXPECT_EQ(file->GetPageCount(), 1);
  file->DoPrint();
  EXPECT_EQ(PrintedPdf(Output("empty.pdf")).Pages(), 1);
}

TEST_F(TextFileTest, AFontThatIsNotInstalledFallsBackAndTheLogSaysWhich) {
  TJobFileTXTInfo info = Info("font.txt", "Some text\n");
  info.FontName = "NoSuchFamilyXyz";
  auto file = Open(info);
  ASSERT_FALSE(file->FamilyUsed().empty());
  EXPECT_NE(file->FamilyUsed(), "NoSuchFamilyXyz");
  EXPECT_NE(
      Events().find("The font \"NoSuchFamilyXyz\" is not installed; the text file \"font.txt\" prints in \"" +
                    file->FamilyUsed() + "\""),
      std::string::npos)
      << Events();
  file->DoPrint();
  EXPECT_NE(PrintedPdf(Output("font.pdf")).Text(0).find("Some text"), std::string::npos);

  // Installed families and the generic names are used without a note.
  for (const char* name : {"DejaVu Serif", "dejavu sans mono", "monospace"}) {
    TJobFileTXTInfo installed = Info("installed.txt", "x\n");
    installed.FontName = name;
    Open(installed);
  }
  TJobFileTXTInfo serif = Info("serif.txt", "x\n");
  serif.FontName = "DejaVu Serif";
  EXPECT_EQ(Open(serif)->FamilyUsed(), "DejaVu Serif");
  const std::string events = Events();
  EXPECT_EQ(events.find("DejaVu Serif\" is not"), std::string::npos) << events;
  EXPECT_EQ(events.find("monospace"), std::string::npos) << events;
  EXPECT_EQ(events.find("dejavu sans mono"), std::string::npos) << events;

  TJobFileTXTInfo huge = Info("huge.txt", "x\n");
  huge.FontSize = 5000;
  EXPECT_EQ(ErrorOf([&] { huge.CreateFile(printer); }),
            "huge.txt: font size 5000 is out of range (at most 1000 points)");
}

TEST_F(TextFileTest, ColoursStylesAndOrientation) {
  EXPECT_EQ(TFileWTXT::ParseColor("#ff0000"), 0xff0000u);
  EXPECT_EQ(TFileWTXT::ParseColor("0a0"), 0x00aa00u);
  EXPECT_EQ(TFileWTXT::ParseColor("#12345"), 0u);
  EXPECT_EQ(TFileWTXT::ParseColor("blue"), 0u);
  EXPECT_EQ(TFileWTXT::ParseColor("#00G000"), 0u);

  TJobFileTXTInfo info = Info("red.txt", "MMMMMMMM\n");
  info.Color = "#f00";
  info.FontSize = 40;
  info.CreateFile(printer)->DoPrint();
  const auto image = PrintedPdf(Output("red.pdf")).Render(0);
  EXPECT_GT(std::count(image.pixels.begin(), image.pixels.end(), 0xff0000u), 100);

  // Styles: bold is wider, underline draws below the letters, strikethrough through them.
  auto inkOf = [&](auto style) {
    TJobFileTXTInfo styled = Info("styled.txt", "ace ace\n");
    styled.FontSize = 40;
    style(styled);
    styled.CreateFile(printer)->DoPrint();
    return PrintedPdf(Output("styled.pdf")).Render(0).InkBox();
  };
  const auto plain = inkOf([](TJobFileTXTInfo&) {});
  const auto bold = inkOf([](TJobFileTXTInfo& i) { i.Bold = true; });
  const auto underline = inkOf([](TJobFileTXTInfo& i) { i.Underline = true; });
  const auto strike = inkOf([](TJobFileTXTInfo& i) { i.Strikethrough = true; });
  EXPECT_GT(bold[2] - bold[0], plain[2] - plain[0] + 5);
  EXPECT_GT(underline[3], plain[3]);  // a line under the letters, from the line's start to its end
  EXPECT_LT(underline[0], plain[0]);
  EXPECT_EQ(strike[1], plain[1]);
  EXPECT_EQ(strike[3], plain[3]);
  EXPECT_LT(strike[0], plain[0] + 1);
  EXPECT_GE(strike[2], plain[2]);

  // Landscape: the page is turned and the width between the margins is the long side, so a line that
  // wraps on a portrait page fits.
  std::string line;
  for (int i = 0; i < 9; ++i) line += "landscape ";
  TJobFileTXTInfo portrait = Info("portrait.txt", line + "\n");
  EXPECT_GT(Open(portrait)->LaidOutLines().size(), 1u);
  TJobFileTXTInfo landscape = Info("landscape.txt", line + "\n");
  landscape.Orientation = 1;
  {
    auto file = Open(landscape);
    EXPECT_EQ(file->LaidOutLines().size(), 1u);
    file->DoPrint();
    PrintedPdf out(Output("landscape.pdf"));
    EXPECT_EQ(out.Size(0), std::make_pair(842.0, 595.0));
  }
  // The device has its orientation back for whatever prints next.
  EXPECT_EQ(printer.Orientation(), TPrinterOrientation::poPortrait);
}

}  // namespace
}  // namespace velm
