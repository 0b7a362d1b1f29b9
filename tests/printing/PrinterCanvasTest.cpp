// The PDF canvas: page geometry from the paper and orientation, the origin at the printable corner, text,
// pictures and PDF pages turned by quarter turns. The output is read back with poppler.
#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <poppler.h>

#include <cmath>
#include <memory>

#include "documents/render/PrinterCanvas.h"
#include "printing/ScriptedDevice.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

struct Document {
  PopplerDocument* doc = nullptr;
  explicit Document(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    doc = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (!doc) {
      ADD_FAILURE() << "not a PDF: " << (error ? error->message : "?");
      if (error) g_error_free(error);
    }
  }
  ~Document() {
    if (rendered_) cairo_surface_destroy(rendered_);
    if (doc) g_object_unref(doc);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  int Pages() const { return doc ? poppler_document_get_n_pages(doc) : 0; }
  std::pair<double, double> Size(int index) const {
    PopplerPage* page = poppler_document_get_page(doc, index);
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    g_object_unref(page);
    return {w, h};
  }
  std::string Text(int index) const {
    PopplerPage* page = poppler_document_get_page(doc, index);
    gchar* text = poppler_page_get_text(page);
    std::string result = text ? text : "";
    g_free(text);
    g_object_unref(page);
    return result;
  }
  // The page rendered at `scale` image pixels per point (kept for the next look-up); the pixel as 0xRRGGBB.
  std::uint32_t Pixel(int index, double scale, int x, int y) {
    if (index != renderedIndex_ || scale != renderedScale_) {
      if (rendered_) cairo_surface_destroy(rendered_);
      PopplerPage* page = poppler_document_get_page(doc, index);
      double w = 0, h = 0;
      poppler_page_get_size(page, &w, &h);
      rendered_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(w * scale) + 1, int(h * scale) + 1);
      cairo_t* cr = cairo_create(rendered_);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_scale(cr, scale, scale);
      poppler_page_render(page, cr);
      cairo_destroy(cr);
      cairo_surface_flush(rendered_);
      g_object_unref(page);
      renderedIndex_ = index;
      renderedScale_ = scale;
    }
    const auto* row = cairo_image_surface_get_data(rendered_) + y * cairo_image_surface_get_stride(rendered_);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffff;
  }

 private:
  cairo_surface_t* rendered_ = nullptr;
  int renderedIndex_ = -1;
  double renderedScale_ = 0;
};

// Paper A4 at 300 dpi with the given margins in device pixels.
ScriptedDevice& WithA4(ScriptedDevice& printer, int left, int top, int right, int bottom) {
  printer.papers = {{"A4", 9}};
  printer.rects["A4"] = TPaperArea{{0, 0, 2480, 3508}, {left, top, 2480 - right, 3508 - bottom}};
  return printer;
}

std::filesystem::path Save(test::TempDir& dir, const SpoolFile& file, const char* name) {
  const auto path = dir.Path() / name;
  const auto bytes = file.ReadAll();
  test::WriteFileText(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Pango and fontconfig keep font caches for the life of the process; dropping them at the end lets the
// leak checker of the sanitizer build see only what the canvas itself leaves behind.
class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    pango_cairo_font_map_set_default(nullptr);
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

constexpr std::uint32_t kRed = 0xff0000, kWhite = 0xffffff, kBlue = 0x0000ff, kGreen = 0x00ff00;

TEST(PrinterCanvas, PagesTakeTheirSizeFromPaperAndOrientation) {
  test::ScopedDataDir data;
  test::TempDir out;
  ScriptedDevice printer({"Office"});
  WithA4(printer, 60, 90, 60, 90);
  printer.BeginDoc();
  // The origin is the printable corner: this square lies 60 / 90 device pixels into the paper.
  printer.Canvas().FillRect({0, 0, 100, 100}, kRed);
  printer.NewPage();
  // Changed before anything is drawn on the page: the page is landscape.
  printer.SetOrientation(TPrinterOrientation::poLandscape);
  printer.Canvas().FillRect({0, 0, 10, 10}, kRed);
  printer.NewPage();  // left blank, still landscape
  printer.EndDoc();

  Document pdf(Save(out, printer.lastOutput, "geometry.pdf"));
  ASSERT_EQ(pdf.Pages(), 3);
  auto [w1, h1] = pdf.Size(0);
  EXPECT_NEAR(w1, 2480 * 72.0 / 300, 0.01);
  EXPECT_NEAR(h1, 3508 * 72.0 / 300, 0.01);
  auto [w2, h2] = pdf.Size(1);
  EXPECT_NEAR(w2, h1, 0.01);
  EXPECT_NEAR(h2, w1, 0.01);
  EXPECT_NEAR(pdf.Size(2).first, h1, 0.01);

  // At 300/72 image pixels per point one image pixel is one device pixel.
  const double device = 300.0 / 72.0;
  EXPECT_EQ(pdf.Pixel(0, device, 110, 140), kRed);    // inside (60..160, 90..190)
  EXPECT_EQ(pdf.Pixel(0, device, 40, 140), kWhite);   // in the left margin
  EXPECT_EQ(pdf.Pixel(0, device, 110, 60), kWhite);   // in the top margin
  EXPECT_EQ(pdf.Pixel(0, device, 170, 140), kWhite);  // right of the square
}

TEST(PrinterCanvas, TextIsDrawnAndMeasuredAtTheResolution) {
  test::ScopedDataDir data;
  test::TempDir out;
  ScriptedDevice printer({"Office"});
  WithA4(printer, 0, 0, 0, 0);
  printer.BeginDoc();
  TPrinterCanvas& canvas = printer.Canvas();
  EXPECT_EQ(canvas.Font().PixelsPerInch, 300);  // BeginDoc gives the font the vertical resolution
  canvas.Font().Size = 12;
  canvas.TextOut(200, 200, "Hello canvas");
  canvas.Font().Bold = true;
  canvas.Font().Underline = true;
  canvas.TextOut(200, 400, "Second line");
  printer.EndDoc();

  Document pdf(Save(out, printer.lastOutput, "text.pdf"));
  const std::string text = pdf.Text(0);
  EXPECT_NE(text.find("Hello canvas"), std::string::npos) << text;
  EXPECT_NE(text.find("Second line"), std::string::npos) << text;

  // Metrics scale with the resolution: twice the pixels per inch, twice the size (within rounding).
  TCanvasFont& font = printer.Canvas().Font();
  font.Bold = font.Underline = false;
  font.PixelsPerInch = 300;
  const TSize at300 = printer.Canvas().TextExtent("MOQqpj measured");
  font.PixelsPerInch = 600;
  const TSize at600 = printer.Canvas().TextExtent("MOQqpj measured");
  EXPECT_GT(at300.cx, 100);
  EXPECT_NEAR(at600.cx, 2 * at300.cx, 2);
  EXPECT_NEAR(at600.cy, 2 * at300.cy, 2);
  // A 12-point line at 300 dpi is about 50 pixels tall.
  EXPECT_GT(at300.cy, 40);
  EXPECT_LT(at300.cy, 80);
}

TEST(PrinterCanvas, PicturesStretchIntoTheirRectangle) {
  test::ScopedDataDir data;
  test::TempDir out;
  ScriptedDevice printer({"Office"});
  WithA4(printer, 0, 0, 0, 0);
  // A 2 x 1 picture: blue, green.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2, 1);
  cairo_surface_flush(image);
  auto* pixels = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image));
  pixels[0] = kBlue;
  pixels[1] = kGreen;
  cairo_surface_mark_dirty(image);
  printer.BeginDoc();
  printer.Canvas().StretchDraw({400, 400, 1200, 800}, image);
  printer.EndDoc();
  cairo_surface_destroy(image);

  Document pdf(Save(out, printer.lastOutput, "picture.pdf"));
  const double device = 300.0 / 72.0;
  EXPECT_EQ(pdf.Pixel(0, device, 500, 600), kBlue);
  EXPECT_EQ(pdf.Pixel(0, device, 1100, 600), kGreen);
  EXPECT_EQ(pdf.Pixel(0, device, 1300, 600), kWhite);
  EXPECT_EQ(pdf.Pixel(0, device, 500, 850), kWhite);
}

// A 200 x 100 point page with a red 50-point square in its top left corner.
std::filesystem::path MakeSourcePdf(test::TempDir& dir) {
  const auto path = dir.Path() / "source.pdf";
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 100);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 0, 50, 50);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return path;
}

TEST(PrinterCanvas, PdfPagesTurnClockwiseIntoTheirRectangle) {
  test::ScopedDataDir data;
  test::TempDir out;
  Document source(MakeSourcePdf(out));
  ASSERT_EQ(source.Pages(), 1);
  PopplerPage* page = poppler_document_get_page(source.doc, 0);

  // Each turn draws into an 800 x 400 (or 400 x 800) rectangle at (100, 100); where the red corner ends.
  struct Case {
    int turns;
    int width, height;
    int redX, redY;      // a point inside the red square, relative to the rectangle
    int whiteX, whiteY;  // a point of the page that stays white
  } cases[] = {
      {0, 800, 400, 50, 50, 750, 350}, {1, 400, 800, 350, 50, 50, 750},  // top left goes to top right
      {2, 800, 400, 750, 350, 50, 50},                                   // to bottom right
      {3, 400, 800, 50, 750, 350, 50},                                   // to bottom left
      {5, 400, 800, 350, 50, 50, 750},                                   // five quarter turns are one
  };
  ScriptedDevice printer({"Office"});
  WithA4(printer, 0, 0, 0, 0);
  printer.BeginDoc();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (i > 0) printer.NewPage();
    const Case& c = cases[i];
    printer.Canvas().DrawPdfPage(page, {100, 100, 100 + c.width, 100 + c.height}, c.turns, false);
  }
  printer.EndDoc();
  g_object_unref(page);

  Document pdf(Save(out, printer.lastOutput, "turns.pdf"));
  ASSERT_EQ(pdf.Pages(), int(std::size(cases)));
  const double device = 300.0 / 72.0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(pdf.Pixel(int(i), device, 100 + c.redX, 100 + c.redY), kRed) << "turns " << c.turns;
    EXPECT_EQ(pdf.Pixel(int(i), device, 100 + c.whiteX, 100 + c.whiteY), kWhite) << "turns " << c.turns;
    EXPECT_EQ(pdf.Pixel(int(i), device, 50, 50), kWhite) << "outside the rectangle, turns " << c.turns;
  }
}

}  // namespace
}  // namespace velm
