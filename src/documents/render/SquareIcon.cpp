/*
 * Checks the size a PNG header claims before cairo decodes the bytes, then draws the picture
 * scaled onto a transparent square and encodes that as a new PNG. Cairo pulls input and pushes
 * output through two callbacks, whose closures are the reader and the result string. Each failed
 * check returns an empty string, which RenderIcons sends on as that image's answer.
 */
#include "documents/render/SquareIcon.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace velm {

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

struct PngReader {
  const std::string& data;
  std::size_t offset = 0;
  static cairo_status_t Read(void* closure, unsigned char* out, unsigned int length) {
    auto* self = static_cast<PngReader*>(closure);
    // All or nothing: a short read is an error. The subtraction cannot wrap, as offset never
    // passes the size.
    if (self->data.size() - self->offset < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, self->data.data() + self->offset, length);
    self->offset += length;
    return CAIRO_STATUS_SUCCESS;
  }
};

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::uint32_t BigEndian(const std::string& bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    // Through unsigned char first: a negative char would spread its sign over the upper bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The picture's size from its header (the signature, then the IHDR chunk: width and height first), before
// anything is decoded; false when the bytes do not start as a PNG does.
bool PngSize(const std::string& png, std::uint64_t& pixels) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  // 24 bytes reach the end of the height (width at 16, height at 20), so both reads below stay in
  // bounds.
  if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0)
    return false;
  // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32.
  pixels = std::uint64_t(BigEndian(png, 16)) * BigEndian(png, 20);
  return true;
}

}  // namespace

std::string SquareIconPng(const std::string& png, int edge) {
  std::uint64_t pixels = 0;
  if (edge < 1 || !PngSize(png, pixels) || pixels == 0 || pixels > kMaxIconPixels) return {};
  PngReader reader{png};
  SurfacePtr source(cairo_image_surface_create_from_png_stream(&PngReader::Read, &reader),
                    cairo_surface_destroy);
  const int width = cairo_image_surface_get_width(source.get());
  const int height = cairo_image_surface_get_height(source.get());
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS || width <= 0 || height <= 0) return {};
  SurfacePtr target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, edge, edge), cairo_surface_destroy);
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return {};
  {
    CairoPtr cr(cairo_create(target.get()), cairo_destroy);
    // The smaller ratio fits both sides: 512 by 256 at edge 64 gives 0.125, so 64 by 32, moved
    // down by 16.
    const double scale = std::min(static_cast<double>(edge) / width, static_cast<double>(edge) / height);
    cairo_translate(cr.get(), (edge - width * scale) / 2, (edge - height * scale) / 2);
    cairo_scale(cr.get(), scale, scale);
    cairo_set_source_surface(cr.get(), source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
    cairo_paint(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};
  }
  std::string out;
  if (cairo_surface_write_to_png_stream(target.get(), &AppendPng, &out) != CAIRO_STATUS_SUCCESS) return {};
  return out;
}

}  // namespace velm
