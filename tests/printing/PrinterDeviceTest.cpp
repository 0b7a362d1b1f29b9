// The device-independent printer object: selection rules, document states, settings and the fallback
// papers, driven through a small scripted device. The CUPS device is tested in CupsPrinterTest.
#include <gtest/gtest.h>

#include "printing/CustomPaperSize.h"
#include "printing/HarPrinters.h"
#include "documents/render/PrinterCanvas.h"
#include "printing/PrinterErrorText.h"
#include "printing/ScriptedDevice.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::ErrorOf;

// ScriptedDevice::DoSelectPrinter returns the index of the entry, or -1 for a name it doesn't list
// or refuses. The cases below check how the printer object turns that result into a selection or
// an error.
TEST(PrinterDevice, SelectionRules) {
  ScriptedDevice printer({"Office", "Labels", "Photo"});
  EXPECT_EQ(printer.PrinterIndex(), 0);  // the list selects its first entry
  EXPECT_EQ(printer.PrinterName(), "Office");

  printer.SelectPrinter("labels");  // letter case ignored
  EXPECT_EQ(printer.PrinterName(), "Labels");
  // The counter rises inside DoSelectPrinter before anything else is checked, so an unchanged
  // count proves that neither call below reached the device.
  const int calls = printer.selectCalls;
  printer.SelectPrinter("LABELS");  // already selected: not reopened
  printer.SelectPrinter("");        // empty: no change
  EXPECT_EQ(printer.selectCalls, calls);
  EXPECT_EQ(printer.PrinterName(), "Labels");

  EXPECT_EQ(ErrorOf([&] { printer.SelectPrinter("Nope"); }), "Printer \"Nope\" doesn't exist.");
  // A listed printer that can't be opened gives the same -1 as an unknown name, hence the same
  // text. The set compares exact spelling, so the name must be written as in the list.
  printer.refused.insert("Photo");
  EXPECT_EQ(ErrorOf([&] { printer.SelectPrinter("Photo"); }), "Printer \"Photo\" doesn't exist.");
  EXPECT_EQ(printer.PrinterName(), "Labels");

  // With three entries the valid indexes are 0 to 2, and -1 is reserved for the default printer.
  // So 3 and -2 are the nearest values outside the range on either side.
  EXPECT_EQ(ErrorOf([&] { printer.SetPrinterIndex(3); }), "Printer index out of range!");
  EXPECT_EQ(ErrorOf([&] { printer.SetPrinterIndex(-2); }), "Printer index out of range!");
  printer.SetPrinterIndex(-1);  // the default printer: entry 0
  EXPECT_EQ(printer.PrinterName(), "Office");

  // A default printer that cannot be opened: the previous printer stays selected.
  printer.SelectPrinter("Labels");
  printer.refused.insert("Office");
  EXPECT_EQ(ErrorOf([&] { printer.SelectPrinter("*"); }), "Unable to set default printer!");
  EXPECT_EQ(printer.PrinterName(), "Labels");
}

// The refusal is in place before the first call that loads the list, so there is no earlier
// printer to keep when opening the default one fails. That is the difference from the end of
// SelectionRules, where Labels stays selected.
TEST(PrinterDevice, BeginDocOpensTheFirstPrinterAfterAFailedSelection) {
  ScriptedDevice printer({"Office", "Labels"});
  printer.refused.insert("Office");
  EXPECT_EQ(ErrorOf([&] { printer.SelectPrinter("*"); }), "Unable to set default printer!");
  EXPECT_EQ(printer.PrinterName(), "") << "nothing is selected now";
  printer.refused.clear();
  const int calls = printer.selectCalls;
  printer.BeginDoc();
  EXPECT_EQ(printer.beganOn, "Office");
  // BeginDoc opens exactly one printer: a higher count would mean retries or a second selection.
  EXPECT_EQ(printer.selectCalls, calls + 1);
  printer.Abort();
}

// With an empty list, reading gives -1, an empty name or 0, while the setters throw. The two error
// texts differ: choosing an index says "defined", setting the copies says "found".
TEST(PrinterDevice, WithoutPrinters) {
  ScriptedDevice printer({});
  EXPECT_EQ(printer.PrinterIndex(), -1);
  EXPECT_EQ(printer.PrinterName(), "");
  EXPECT_EQ(ErrorOf([&] { printer.SetPrinterIndex(0); }), "No printers defined!");
  EXPECT_EQ(ErrorOf([&] { printer.SetCopies(2); }), "No printers found.");
  EXPECT_EQ(printer.PageWidth(), 0);
  EXPECT_EQ(printer.PageHeight(), 0);
  printer.SelectPrinter("Anything");  // nothing to select from: no change, no error
  EXPECT_EQ(printer.PrinterIndex(), -1);
}

TEST(PrinterDevice, DocumentStatesAndTheirErrors) {
  ScriptedDevice printer({"Office"});
  test::ScopedDataDir data;
  EXPECT_EQ(ErrorOf([&] { printer.EndDoc(); }), "Printer is not printing");
  EXPECT_EQ(ErrorOf([&] { printer.Abort(); }), "Printer is not printing");
  std::size_t written = 0;
  EXPECT_EQ(ErrorOf([&] { printer.Write("x", 1, written); }), "Printer is not in Raw Mode");
  // Canvas() itself works outside a document; it is the drawing call that throws. The page count
  // below is read after EndDoc for the same reason.
  EXPECT_EQ(ErrorOf([&] { printer.Canvas().TextOut(0, 0, "x"); }), "Printer is not printing");

  printer.BeginDoc();
  EXPECT_TRUE(printer.Printing());
  EXPECT_EQ(printer.PageNumber(), 1);
  printer.NewPage();
  EXPECT_EQ(printer.PageNumber(), 2);
  // Each refused call must leave the open document alone: EndDoc below still succeeds and the
  // canvas still counts two pages.
  EXPECT_EQ(ErrorOf([&] { printer.BeginDoc(); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { printer.SetCopies(2); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { printer.SetRawMode(true); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { printer.SetPrinterIndex(-1); }), "Printer is printing");
  EXPECT_EQ(ErrorOf([&] { printer.Refresh(); }), "Printer is printing");
  // ScriptedDevice::DoEndDoc returns 42 for a finished document and 0 for an aborted one, so the
  // value shows which way the document was closed.
  EXPECT_EQ(printer.EndDoc(), 42);
  EXPECT_FALSE(printer.Printing());
  EXPECT_EQ(printer.PageNumber(), 0);
  EXPECT_EQ(printer.Canvas().PageCount(), 2);

  printer.BeginDoc();
  EXPECT_EQ(printer.Abort(), 0);
  EXPECT_FALSE(printer.Printing());

  // The reference is taken before raw mode is switched on, because Canvas() throws from then on.
  // Drawing through the kept canvas is refused too, with a text of its own.
  TPrinterCanvas& kept = printer.Canvas();
  printer.SetRawMode(true);
  EXPECT_EQ(ErrorOf([&] { printer.Canvas(); }), "Canvas not allowed in Raw Mode");
  EXPECT_EQ(ErrorOf([&] { kept.TextOut(0, 0, "x"); }), "Printer is in Raw Mode");
  printer.SetRawMode(false);

  // A second device is used because the first already has a canvas. Without withCanvas,
  // DoDefaultCanvasClass returns an empty function and there is nothing to create one with.
  ScriptedDevice bare({"Office"});
  bare.withCanvas = false;
  EXPECT_EQ(ErrorOf([&] { bare.Canvas(); }), "Canvas Class not defined.");
}

// The device throws from DoBeginDoc, so the printing state and page number must be back at their
// idle values afterwards. If they weren't, the second BeginDoc would fail with "Printer is
// printing".
TEST(PrinterDevice, FailedBeginDocLeavesThePrinterReady) {
  ScriptedDevice printer({"Office"});
  test::ScopedDataDir data;
  printer.failBeginDoc = true;
  EXPECT_EQ(ErrorOf([&] { printer.BeginDoc(); }), "device refused the document");
  EXPECT_FALSE(printer.Printing());
  EXPECT_EQ(printer.PageNumber(), 0);
  printer.failBeginDoc = false;
  printer.BeginDoc();
  EXPECT_EQ(printer.EndDoc(), 42);
}

// The scripted device stores whatever number it is handed, so the lower limit of one comes from
// the shared printer object. The last case shows that larger values pass unchanged.
TEST(PrinterDevice, CopiesBelowOneStoreOne) {
  ScriptedDevice printer({"Office"});
  printer.SetCopies(0);
  EXPECT_EQ(printer.Copies(), 1);
  printer.SetCopies(-5);
  EXPECT_EQ(printer.Copies(), 1);
  printer.SetCopies(3);
  EXPECT_EQ(printer.Copies(), 3);
}

// The device lists no papers and its current and default names are empty, so the names, the
// selection and the default all come from the built-in list.
TEST(PrinterDevice, FallbackPapersForAPrinterWithoutSizes) {
  ScriptedDevice printer({"Raw"});
  TPaperSize& papers = printer.PaperSize();
  std::vector<std::string> names;
  for (const auto& paper : papers.PaperNames()) names.push_back(paper.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_TRUE(papers.FallbackPapersUsed());
  EXPECT_EQ(papers.PaperName(), "Letter");
  EXPECT_EQ(papers.DefaultPaperName(), "Letter");

  // Points to device pixels at 300 dpi, halves to even: 595 * 300 / 72 = 2479.17, 842 * 300 / 72 = 3508.33.
  const TPaperArea a4 = papers.PaperArea("A4");
  EXPECT_EQ(a4.PaperBounds, (TRect{0, 0, 2479, 3508}));
  // Fallback papers have no margins, which is why the page width below equals the full paper
  // width.
  EXPECT_EQ(a4.PrintableBounds, a4.PaperBounds);

  papers.SetPaperName("a4");  // paper names compare without letter case
  // The name comes back in the list's spelling, not as it was passed in.
  EXPECT_EQ(papers.PaperName(), "A4");
  EXPECT_EQ(papers.DefaultPaperName(), "Letter");
  EXPECT_EQ(printer.PageWidth(), 2479);
  EXPECT_EQ(ErrorOf([&] { papers.SetPaperName("B5"); }), "Paper \"B5\" not supported!");
  EXPECT_EQ(ErrorOf([&] { papers.PaperArea("B5"); }), "Paper \"B5\" not supported!");

  // Turning the page needs no new paper selection: the same paper object now reports 2479 x 3508
  // as 3508 x 2479.
  printer.SetOrientation(TPrinterOrientation::poLandscape);
  EXPECT_EQ(papers.Width(), 3508);
  EXPECT_EQ(papers.Height(), 2479);
  EXPECT_EQ(printer.PageWidth(), 3508);
}

// A4 is also a fallback paper, but once the device lists papers of its own, no built-in rectangle
// stands in for one that DoGetPaperRect can't supply.
TEST(PrinterDevice, PapersWithoutRectangleAreReported) {
  ScriptedDevice printer({"Office"});
  printer.papers = {{"A4", 9}, {"Letter", 1}};
  EXPECT_FALSE(printer.PaperSize().FallbackPapersUsed());
  EXPECT_EQ(ErrorOf([&] { printer.PaperSize().PaperArea("A4"); }),
            "The paper \"A4\" has no defined rectangle!");
}

TEST(PaperArea, OrientationTurnsTheRectangles) {
  // Paper 1000 x 2000 with margins left 10, top 20, right 30, bottom 40.
  const TPaperArea portrait{{0, 0, 1000, 2000}, {10, 20, 970, 1960}};
  // In landscape a portrait point (x, y) lands at (y, 1000 - x). The corner (970, 1960) becomes
  // (1960, 30) and (10, 20) becomes (20, 990), so the left margin is the old top one and the top
  // margin the old right one. Both landscape directions give the same rectangles.
  struct Case {
    TPrinterOrientation orientation;
    TPaperArea expected;
  } cases[] = {
      {TPrinterOrientation::poPortrait, portrait},
      {TPrinterOrientation::poReversePortrait, portrait},
      {TPrinterOrientation::poLandscape, {{0, 0, 2000, 1000}, {20, 30, 1960, 990}}},
      {TPrinterOrientation::poReverseLandscape, {{0, 0, 2000, 1000}, {20, 30, 1960, 990}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OrientPaperArea(portrait, c.orientation), c.expected) << int(c.orientation);
}

TEST(CustomPaperSize, RecognisesTheTextForm) {
  // Sizes without a unit count as inches. The prefix is case-sensitive, and an unknown unit, a
  // missing digit after the point or a trailing space rejects the whole text. Numbers in the
  // rejected rows are fillers that aren't compared.
  struct Case {
    const char* text;
    bool custom;
    double width, height;
    TCustomPaperSize::TUnits units;
  } cases[] = {
      {"Custom.4x6", true, 4, 6, TCustomPaperSize::Inches},
      {"Custom.4x6in", true, 4, 6, TCustomPaperSize::Inches},
      {"Custom.100.5x150mm", true, 100.5, 150, TCustomPaperSize::Millimetres},
      {"Custom.10x15cm", true, 10, 15, TCustomPaperSize::Centimetres},
      {"Custom.4x6pt", false, 0, 0, TCustomPaperSize::Inches},
      {"custom.4x6in", false, 0, 0, TCustomPaperSize::Inches},
      {"Custom.4.x6", false, 0, 0, TCustomPaperSize::Inches},
      {"Custom.4x6in ", false, 0, 0, TCustomPaperSize::Inches},
      {"A4", false, 0, 0, TCustomPaperSize::Inches},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TCustomPaperSize::IsCustomPaper(c.text), c.custom) << c.text;
    // The constructor must reject exactly the texts that IsCustomPaper rejects, so a caller can
    // test first and then construct without an exception.
    if (!c.custom) {
      EXPECT_EQ(ErrorOf([&] { TCustomPaperSize size(c.text); }), "Invalid custom paper format") << c.text;
      continue;
    }
    TCustomPaperSize size(c.text);
    EXPECT_DOUBLE_EQ(size.Width, c.width) << c.text;
    EXPECT_DOUBLE_EQ(size.Height, c.height) << c.text;
    EXPECT_EQ(size.Units, c.units) << c.text;
  }
}

TEST(CustomPaperSize, ConvertsBetweenUnits) {
  using U = TCustomPaperSize::TUnits;
  // An inch is 25.4 mm or 2.54 cm: 254 mm / 25.4 gives 10 inches, and 4 inches * 2.54 gives 10.16
  // cm. The last row converts to the unit it already has and must keep its values.
  struct Case {
    const char* text;
    U to;
    double width, height;
  } cases[] = {
      {"Custom.100x150mm", U::Centimetres, 10, 15},
      {"Custom.254x508mm", U::Inches, 10, 20},
      {"Custom.10x15cm", U::Millimetres, 100, 150},
      {"Custom.2.54x5.08cm", U::Inches, 1, 2},
      {"Custom.4x6in", U::Millimetres, 101.6, 152.4},
      {"Custom.4x6in", U::Centimetres, 10.16, 15.24},
      {"Custom.4x6in", U::Inches, 4, 6},
  };
  for (const auto& c : cases) {
    TCustomPaperSize size(c.text);
    size.ConvertTo(c.to);
    // The conversions multiply or divide by factors that binary floating point can't hold exactly,
    // so the results are compared with a small tolerance.
    EXPECT_NEAR(size.Width, c.width, 1e-9) << c.text;
    EXPECT_NEAR(size.Height, c.height, 1e-9) << c.text;
    EXPECT_EQ(size.Units, c.to) << c.text;
  }
}

}  // namespace
}  // namespace velm
