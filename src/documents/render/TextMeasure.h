// Text measured with pango in the font of the printer canvas, at a chosen resolution, without touching a
// document: the text layout of text files measures on a 96-dpi canvas and scales the result to the device.
//
// Metrics are not hinted and glyph positions are not rounded to whole pixels, so a width measured at 96 dpi
// times (device resolution / 96) is the width drawn at the device resolution.
//
// Threads: an object belongs to the thread that made it; no lock. Objects on different threads are
// independent.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>

#include "documents/render/PrinterCanvas.h"

typedef struct _PangoLayout PangoLayout;

namespace velm {

// A new layout (the caller owns a reference: g_object_unref) of the text in font, for a context whose user
// unit is one pixel of pixelsPerInch. Shared by the canvas and the measurer so that both lay out alike.
PangoLayout* NewTextLayout(cairo_t* cr, const TCanvasFont& font, double pixelsPerInch, std::string_view text);

class TTextMeasure {
 public:
  TTextMeasure(const TCanvasFont& font, double pixelsPerInch);
  ~TTextMeasure();
  TTextMeasure(const TTextMeasure&) = delete;
  TTextMeasure& operator=(const TTextMeasure&) = delete;

  // Logical width and height of the text in pixels of the resolution (fractions kept). The text must be
  // UTF-8.
  double Width(std::string_view text);
  double Height(std::string_view text);
  // The family that fontconfig picked for the font's name (a family that is not installed falls back to a
  // similar one without an error).
  std::string FamilyUsed();

 private:
  void Measure(std::string_view text, double& width, double& height);

  struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
  };
  struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
  };
  struct LayoutDeleter {
    void operator()(PangoLayout* layout) const;
  };
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> Surface;  // 1x1 scratch image
  std::unique_ptr<cairo_t, ContextDeleter> Context;
  std::unique_ptr<PangoLayout, LayoutDeleter> Layout;  // reused for every measure
};

}  // namespace velm
