// PDF fixtures made in the tests (cairo, qpdf) and reading printed PDFs back with poppler.
#pragma once

#include <cairo-pdf.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace velm::test {

constexpr std::uint32_t kPdfWhite = 0xffffff, kPdfBlue = 0x0000ff, kPdfRed = 0xff0000;

// A PDF whose pages have the given sizes in points; each page is filled blue, has a red 20-point square in
// its top left corner (so that turns show) and the text "Page <n>".
inline std::filesystem::path MakeMarkedPdf(const std::filesystem::path& path,
                                           const std::vector<std::pair<double, double>>& sizes) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), sizes.at(0).first, sizes.at(0).second);
  cairo_t* cr = cairo_create(surface);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [w, h] = sizes[i];
    cairo_pdf_surface_set_size(surface, w, h);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 20, 20);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 30, 40);
    cairo_set_font_size(cr, 12);
    cairo_show_text(cr, ("Page " + std::to_string(i + 1)).c_str());
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return path;
}

// The same file encrypted (AES-256) with user password user and owner password owner, by qpdf.
inline std::filesystem::path EncryptPdf(const std::filesystem::path& in, const std::filesystem::path& out,
                                        const std::string& user) {
  const RunResult r = RunProgram(
      "/usr/bin/qpdf", {"--encrypt", user, "owner-" + user, "256", "--", in.string(), out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return out;
}

// A printed PDF read back.
class PrintedPdf {
 public:
  explicit PrintedPdf(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    doc_ = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (!doc_) {
      ADD_FAILURE() << "not a PDF: " << (error ? error->message : "?");
      if (error) g_error_free(error);
    }
  }
  ~PrintedPdf() {
    if (doc_) g_object_unref(doc_);
  }
  PrintedPdf(const PrintedPdf&) = delete;
  PrintedPdf& operator=(const PrintedPdf&) = delete;

  int Pages() const { return doc_ ? poppler_document_get_n_pages(doc_) : 0; }
  std::pair<double, double> Size(int index) const {
    PopplerPage* page = poppler_document_get_page(doc_, index);
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    g_object_unref(page);
    return {w, h};
  }
  std::string Text(int index) const {
    PopplerPage* page = poppler_document_get_page(doc_, index);
    gchar* text = poppler_page_get_text(page);
    std::string result = text ? text : "";
    g_free(text);
    g_object_unref(page);
    return result;
  }

  // The page rendered at one pixel per point: width, height and 0xRRGGBB pixels row by row.
  struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // The smallest rectangle (left, top, right, bottom) holding every pixel that is not white.
    std::vector<int> InkBox() const {
      int l = width, t = height, r = 0, b = 0;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (At(x, y) != kPdfWhite) {
            l = std::min(l, x), t = std::min(t, y), r = std::max(r, x + 1), b = std::max(b, y + 1);
          }
      return {l, t, r, b};
    }
  };
  Image Render(int index) const {
    PopplerPage* page = poppler_document_get_page(doc_, index);
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    Image image;
    image.width = static_cast<int>(std::lround(w));
    image.height = static_cast<int>(std::lround(h));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    for (int y = 0; y < image.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                               y * cairo_image_surface_get_stride(surface));
      for (int x = 0; x < image.width; ++x) image.pixels.push_back(row[x] & 0xffffff);
    }
    cairo_surface_destroy(surface);
    g_object_unref(page);
    return image;
  }

 private:
  PopplerDocument* doc_ = nullptr;
};

}  // namespace velm::test
