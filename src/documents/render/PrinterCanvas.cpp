#include "documents/render/PrinterCanvas.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>
#include <poppler.h>

#include <cmath>
#include <memory>

#include "common/HarUtils.h"
#include "documents/render/TextMeasure.h"

namespace velm {

namespace {

void SetSourceColor(cairo_t* cr, std::uint32_t color) {
  cairo_set_source_rgb(cr, ((color >> 16) & 0xff) / 255.0, ((color >> 8) & 0xff) / 255.0,
                       (color & 0xff) / 255.0);
}

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// A layout of the text in the font, for a context whose user unit is one device pixel.
GObjectPtr<PangoLayout> MakeLayout(cairo_t* cr, const TCanvasFont& font, const std::string& text) {
  return GObjectPtr<PangoLayout>(NewTextLayout(cr, font, font.PixelsPerInch, text));
}

}  // namespace

TPrinterCanvas::TPrinterCanvas(TPrinter& printer) : printer_(printer) {}

TPrinterCanvas::~TPrinterCanvas() { Reset(); }

cairo_status_t TPrinterCanvas::WriteToSpool(void* closure, const unsigned char* data, unsigned int length) {
  auto* self = static_cast<TPrinterCanvas*>(closure);
  if (!self->output_.IsOpen()) return CAIRO_STATUS_SUCCESS;  // a dropped document
  try {
    self->output_.Append(data, length);
  } catch (const std::exception& error) {
    // No exception may cross cairo; the failure is reported when the document ends.
    if (self->writeError_.empty()) self->writeError_ = error.what();
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

void TPrinterCanvas::Reset() {
  // Closing the spool file first makes cairo's final writes of a dropped document go nowhere.
  output_.Reset();
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
  cr_ = nullptr;
  surface_ = nullptr;
  pageOpen_ = pageReady_ = false;
  pagesDone_ = 0;
  writeError_.clear();
}

void TPrinterCanvas::BeginDoc() {
  Reset();
  try {
    output_ = OutputFactory ? OutputFactory() : SpoolFile::Create(SpoolFile::DefaultDirectory());
  } catch (const std::exception& error) {
    throw EPrinter(std::string("Unable to create the document file: ") + error.what());
  }
  // The size is replaced at each page; A4 until then.
  surface_ = cairo_pdf_surface_create_for_stream(&TPrinterCanvas::WriteToSpool, this, 595.0, 842.0);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    const std::string reason = cairo_status_to_string(cairo_surface_status(surface_));
    Reset();
    throw EPrinter("Unable to create the document: " + reason);
  }
  if (!printer_.Title.empty())
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, printer_.Title.c_str());
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, GetBranding().ProductName.c_str());
  cr_ = cairo_create(surface_);
}

void TPrinterCanvas::BeginPage() {
  pageOpen_ = true;
  pageReady_ = false;
}

void TPrinterCanvas::NewPage() {
  EndPage();
  BeginPage();
}

void TPrinterCanvas::EndPage() {
  if (!pageOpen_ || !cr_) return;
  EnsurePage();  // a blank page still gets its size
  cairo_show_page(cr_);
  pageOpen_ = pageReady_ = false;
  ++pagesDone_;
}

void TPrinterCanvas::EndDoc() {
  if (!surface_) return;
  EndPage();
  cairo_destroy(cr_);
  cr_ = nullptr;
  cairo_surface_finish(surface_);
  const cairo_status_t status = cairo_surface_status(surface_);
  cairo_surface_destroy(surface_);
  surface_ = nullptr;
  if (!writeError_.empty() || status != CAIRO_STATUS_SUCCESS) {
    const std::string reason = !writeError_.empty() ? writeError_ : cairo_status_to_string(status);
    output_.Reset();
    throw EPrinter("Unable to write the document: " + reason);
  }
}

SpoolFile TPrinterCanvas::TakeOutput() { return std::move(output_); }

void TPrinterCanvas::CheckPrinting() const {
  // A canvas kept from before raw mode was switched on.
  if (printer_.RawMode()) throw EPrinter("Printer is in Raw Mode");
  if (!printer_.Printing() || !cr_ || !pageOpen_) throw EPrinter("Printer is not printing");
}

void TPrinterCanvas::EnsurePage() {
  if (pageReady_) return;
  const TPaperArea area = printer_.PaperSize().PaperArea(printer_.PaperSize().PaperName());
  const int xdpi = printer_.XDPI() > 0 ? printer_.XDPI() : 72;
  const int ydpi = printer_.YDPI() > 0 ? printer_.YDPI() : 72;
  const double widthPt = area.PaperBounds.Width() * 72.0 / xdpi;
  const double heightPt = area.PaperBounds.Height() * 72.0 / ydpi;
  // Before any drawing of the page: cairo takes the page size from here.
  cairo_pdf_surface_set_size(surface_, widthPt > 0 ? widthPt : 1, heightPt > 0 ? heightPt : 1);
  cairo_identity_matrix(cr_);
  cairo_reset_clip(cr_);
  cairo_scale(cr_, 72.0 / xdpi, 72.0 / ydpi);
  // An opaque page-sized fill first: cairo's PDF analysis then merges every later operation into one
  // region instead of growing a region of thousands of rectangles (several times faster composing).
  cairo_rectangle(cr_, 0, 0, area.PaperBounds.Width(), area.PaperBounds.Height());
  cairo_set_source_rgb(cr_, 1, 1, 1);
  cairo_fill(cr_);
  cairo_translate(cr_, area.PrintableBounds.Left - area.PaperBounds.Left,
                  area.PrintableBounds.Top - area.PaperBounds.Top);
  cairo_set_source_rgb(cr_, 0, 0, 0);
  pageReady_ = true;
}

cairo_t* TPrinterCanvas::Handle() {
  CheckPrinting();
  EnsurePage();
  return cr_;
}

void TPrinterCanvas::StretchDraw(const TRect& dest, cairo_surface_t* image) {
  CheckPrinting();
  EnsurePage();
  if (!image || dest.Width() <= 0 || dest.Height() <= 0) return;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int width = 0, height = 0;
  if (cairo_surface_get_type(image) == CAIRO_SURFACE_TYPE_IMAGE) {
    width = cairo_image_surface_get_width(image);
    height = cairo_image_surface_get_height(image);
  } else {
    cairo_t* probe = cairo_create(image);
    cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
    cairo_destroy(probe);
    width = static_cast<int>(x2 - x1);
    height = static_cast<int>(y2 - y1);
  }
  if (width <= 0 || height <= 0) return;
  cairo_save(cr_);
  cairo_rectangle(cr_, dest.Left, dest.Top, dest.Width(), dest.Height());
  cairo_clip(cr_);
  cairo_translate(cr_, dest.Left, dest.Top);
  cairo_scale(cr_, static_cast<double>(dest.Width()) / width, static_cast<double>(dest.Height()) / height);
  cairo_set_source_surface(cr_, image, 0, 0);
  // Pad keeps the edge pixels from blending with transparency when the image is scaled up.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void TPrinterCanvas::TurnInto(const TRect& dest, double width, double height, int quarterTurns) {
  const int turns = ((quarterTurns % 4) + 4) % 4;
  const bool sideways = turns % 2 == 1;
  const double turnedWidth = sideways ? height : width;
  const double turnedHeight = sideways ? width : height;
  cairo_rectangle(cr_, dest.Left, dest.Top, dest.Width(), dest.Height());
  cairo_clip(cr_);
  cairo_translate(cr_, dest.Left, dest.Top);
  cairo_scale(cr_, dest.Width() / turnedWidth, dest.Height() / turnedHeight);
  // cairo_rotate by +a turns x toward y, which is clockwise on a page whose y axis points down.
  switch (turns) {
    case 1:
      cairo_translate(cr_, height, 0);
      cairo_rotate(cr_, M_PI / 2);
      break;
    case 2:
      cairo_translate(cr_, width, height);
      cairo_rotate(cr_, M_PI);
      break;
    case 3:
      cairo_translate(cr_, 0, width);
      cairo_rotate(cr_, 3 * M_PI / 2);
      break;
    default:
      break;
  }
}

void TPrinterCanvas::DrawImage(const TRect& dest, cairo_surface_t* image, int width, int height,
                               int quarterTurns, bool smooth, bool mirrored) {
  CheckPrinting();
  EnsurePage();
  if (!image || width <= 0 || height <= 0 || dest.Width() <= 0 || dest.Height() <= 0) return;
  int surfaceWidth = width, surfaceHeight = height;
  if (cairo_surface_get_type(image) == CAIRO_SURFACE_TYPE_IMAGE) {
    surfaceWidth = cairo_image_surface_get_width(image);
    surfaceHeight = cairo_image_surface_get_height(image);
    if (surfaceWidth <= 0 || surfaceHeight <= 0) return;  // a singular scale would break the context
  }
  cairo_save(cr_);
  TurnInto(dest, width, height, quarterTurns);
  if (mirrored) {
    cairo_translate(cr_, width, 0);
    cairo_scale(cr_, -1, 1);
  }
  // A stand-in surface (a compressed picture passed through) covers the picture's full size.
  cairo_scale(cr_, static_cast<double>(width) / surfaceWidth, static_cast<double>(height) / surfaceHeight);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
  // In a PDF the filter becomes the image's /Interpolate flag. No padding: on a PDF target cairo would
  // embed a padded copy of the picture.
  cairo_pattern_set_filter(pattern, smooth ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
  if (cairo_surface_get_type(image) == CAIRO_SURFACE_TYPE_IMAGE &&
      cairo_image_surface_get_format(image) == CAIRO_FORMAT_A1) {
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_mask(cr_, pattern);
  } else {
    cairo_set_source(cr_, pattern);
    cairo_paint(cr_);
  }
  cairo_pattern_destroy(pattern);
  cairo_restore(cr_);
}

void TPrinterCanvas::DrawPdfPage(PopplerPage* page, const TRect& dest, int quarterTurns, bool annotations) {
  CheckPrinting();
  EnsurePage();
  if (!page || dest.Width() <= 0 || dest.Height() <= 0) return;
  double pageWidth = 0, pageHeight = 0;  // points, the page's own /Rotate applied
  poppler_page_get_size(page, &pageWidth, &pageHeight);
  if (pageWidth <= 0 || pageHeight <= 0) return;
  cairo_save(cr_);
  TurnInto(dest, pageWidth, pageHeight, quarterTurns);
  if (annotations)
    poppler_page_render_for_printing(page, cr_);
  else
    poppler_page_render_for_printing_with_options(page, cr_, POPPLER_PRINT_DOCUMENT);
  cairo_restore(cr_);
}

void TPrinterCanvas::TextOut(std::int32_t x, std::int32_t y, const std::string& text) {
  CheckPrinting();
  EnsurePage();
  GObjectPtr<PangoLayout> layout = MakeLayout(cr_, font_, text);
  cairo_save(cr_);
  SetSourceColor(cr_, font_.Color);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout.get());
  cairo_restore(cr_);
}

void TPrinterCanvas::FillRect(const TRect& rect, std::uint32_t color) {
  CheckPrinting();
  EnsurePage();
  cairo_save(cr_);
  SetSourceColor(cr_, color);
  cairo_rectangle(cr_, rect.Left, rect.Top, rect.Width(), rect.Height());
  cairo_fill(cr_);
  cairo_restore(cr_);
}

TSize TPrinterCanvas::TextExtent(const std::string& text) {
  // Measured on a context of its own so that measuring works outside a document and never disturbs the
  // page; the metrics are those of the page (unhinted, at the same resolution).
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  TSize size;
  {
    GObjectPtr<PangoLayout> layout = MakeLayout(cr, font_, text);
    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    size.cx = static_cast<std::int32_t>(RoundHalfEven(static_cast<double>(logical.width) / PANGO_SCALE));
    size.cy = static_cast<std::int32_t>(RoundHalfEven(static_cast<double>(logical.height) / PANGO_SCALE));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return size;
}

TPrinterCanvas& TPrinter::Canvas() { return static_cast<TPrinterCanvas&>(CanvasBase()); }

void InstallPdfCanvas() {
  SetDefaultCanvasClass([](TPrinter& printer) { return std::make_unique<TPrinterCanvas>(printer); });
}

}  // namespace velm
