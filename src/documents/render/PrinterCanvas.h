// TPrinterCanvas: the drawing surface of rendered documents. Each document is one PDF made by cairo in a
// private spool file; the printer device submits it when the document ends.
//
// Coordinates are device pixels of the printer's resolution (XDPI, YDPI) with the origin at the corner of
// the printable area, as the print paths expect from a printer device context: the paper's corner is at
// (-left margin, -top margin), and PageWidth x PageHeight is the printable area. The PDF stays vector:
// device pixels only scale the drawing.
//
// A page takes its size (the current paper in the current orientation) when the first drawing operation
// on it runs, or when it ends blank, so settings changed between BeginPage and the first drawing still
// apply to that page.
//
// Threads: the thread that prints with the owning printer; no lock.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/SpoolFile.h"
#include "printing/HarPrinters.h"

typedef struct _PopplerPage PopplerPage;

namespace velm {

// The font of text drawn on the canvas.
struct TCanvasFont {
  std::string Name = "Sans";  // font family (fontconfig falls back to a similar family)
  double Size = 10;           // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  std::uint32_t Color = 0;  // 0xRRGGBB
  // Device pixels per inch the size is measured in; the printer sets its vertical resolution at BeginDoc.
  int PixelsPerInch = 96;
};

struct TSize {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  bool operator==(const TSize&) const = default;
};

class TPrinterCanvas : public TCanvasBase {
 public:
  explicit TPrinterCanvas(TPrinter& printer);
  ~TPrinterCanvas() override;
  TPrinterCanvas(const TPrinterCanvas&) = delete;
  TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

  // Where each document's PDF goes; empty: a new spool file in the user's spool folder. The render worker,
  // which may create no file, writes into the descriptor it was given.
  std::function<SpoolFile()> OutputFactory;

  // ---- Document life, driven by TPrinter.
  // Drops an unfinished document and its output.
  void Reset() override;
  void BeginDoc() override;
  void BeginPage() override;
  void NewPage() override;
  void EndPage() override;
  // Completes the PDF. Throws EPrinter when it cannot be written.
  void EndDoc() override;
  // The PDF of the last completed document; the canvas forgets it.
  SpoolFile TakeOutput() override;
  // Pages completed in the current (or last) document.
  int PageCount() const override { return pagesDone_; }
  void SetPixelsPerInch(int value) override { font_.PixelsPerInch = value; }

  // ---- Drawing. Each throws EPrinter("Printer is not printing") outside a document and
  // EPrinter("Printer is in Raw Mode") when the printer is in raw mode.
  TCanvasFont& Font() { return font_; }
  // The image (any cairo surface) scaled into the rectangle.
  void StretchDraw(const TRect& dest, cairo_surface_t* image);
  // A picture of width x height pixels (the surface, or a stand-in that covers that size), mirrored left
  // to right when asked, then turned quarterTurns quarter turns clockwise (0 to 3) and scaled to fill the
  // rectangle, clipped to it. smooth: interpolate when scaling (off for one-bit pictures). An A1 surface
  // is a stencil: its set bits are drawn in black, the rest stays as it was. The canvas keeps a reference
  // to the surface until the page is written.
  void DrawImage(const TRect& dest, cairo_surface_t* image, int width, int height, int quarterTurns,
                 bool smooth, bool mirrored = false);
  // A PDF page turned quarterTurns quarter turns clockwise (0 to 3) and scaled to fill the rectangle,
  // clipped to it. annotations: also the annotations marked for printing.
  void DrawPdfPage(PopplerPage* page, const TRect& dest, int quarterTurns, bool annotations);
  // Text in Font() with the top left of its line box at (x, y).
  void TextOut(std::int32_t x, std::int32_t y, const std::string& text);
  void FillRect(const TRect& rect, std::uint32_t color);
  // The cairo context of the current page in canvas coordinates, for drawing the operations above do not
  // cover. Callers keep the context's state balanced (cairo_save / cairo_restore).
  cairo_t* Handle();

  // ---- Measuring: allowed at any time, in device pixels of Font().PixelsPerInch.
  TSize TextExtent(const std::string& text);
  std::int32_t TextWidth(const std::string& text) { return TextExtent(text).cx; }
  std::int32_t TextHeight(const std::string& text) { return TextExtent(text).cy; }

 private:
  void CheckPrinting() const;
  // Clips to dest and maps a width x height drawing, turned quarterTurns clockwise, onto it.
  void TurnInto(const TRect& dest, double width, double height, int quarterTurns);
  // Fixes the page geometry and prepares the context on the first drawing of a page.
  void EnsurePage();
  static cairo_status_t WriteToSpool(void* closure, const unsigned char* data, unsigned int length);

  TPrinter& printer_;
  TCanvasFont font_;
  SpoolFile output_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  bool pageOpen_ = false;
  bool pageReady_ = false;
  int pagesDone_ = 0;
  // Set when a write of the PDF failed; the document then fails at EndDoc.
  std::string writeError_;
};

// Makes the PDF canvas the default canvas class of printer devices (the render worker, tests).
void InstallPdfCanvas();

}  // namespace velm
