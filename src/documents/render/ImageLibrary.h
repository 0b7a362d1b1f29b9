// The image library (FreeImage) as the picture kinds of print jobs use it: owned bitmaps, the library's
// messages kept for error texts instead of going to standard error, resolutions, and bitmaps turned into
// cairo surfaces for the printer canvas.
//
// Threads: any thread; a message is remembered for the thread that caused it. The libtiff handlers that
// FreeImage's TIFF reader goes through are process-wide and installed once.
#pragma once

#include <FreeImage.h>
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

#include "documents/FileBase.h"

namespace velm {

struct TBitmapDeleter {
  void operator()(FIBITMAP* bitmap) const;
};
using TBitmap = std::unique_ptr<FIBITMAP, TBitmapDeleter>;

struct TMultiBitmapDeleter {
  void operator()(FIMULTIBITMAP* bitmap) const;
};
using TMultiBitmap = std::unique_ptr<FIMULTIBITMAP, TMultiBitmapDeleter>;

struct TSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using TSurface = std::unique_ptr<cairo_surface_t, TSurfaceDeleter>;

// Routes the library's messages (and libtiff's warnings and errors, which the Debian build prints by the
// dozen for every TIFF) away from standard error and the event log: errors are kept per thread for
// LastImageLibraryMessage, warnings are dropped. Idempotent; call before the first image is read.
void InitImageLibrary();

// Reads the file open at a descriptor for the image library, from its start, without moving the
// descriptor's own offset (pread). Lives as long as what the library opened through it.
class TFdReader {
 public:
  explicit TFdReader(int fd);
  FreeImageIO* IO() { return &io_; }
  fi_handle Handle() { return &state_; }

  struct TState {
    int fd;
    long offset;
    long size;
  };

 private:
  FreeImageIO io_;
  TState state_;
};

// Whether the image library reads the file open at fd (by its content, else by name's extension).
bool IsReadablePicture(int fd, const std::string& name);
// The kind of a file whose "file_type" is automatic: a picture that the image library reads (asked by
// content when readContent is set, then by the name's extension), else as FileKindByName says.
TFileKind ChooseFileKind(const std::string& path, bool readContent = true);
// The last error message of the image library on this thread, "" when none; ClearImageLibraryMessage
// forgets it (call before an operation whose failure is to be explained).
std::string LastImageLibraryMessage();
void ClearImageLibraryMessage();

// An image's resolution in dots per inch from its stored dots per metre. Files store whole dots per
// metre, so 300 dpi comes back as 299.9994: a value within 0.05 of a whole number is taken as that
// number. A stored 0 (no usable size) counts as 96 dpi, the resolution of a screen, which is what the
// picture was most likely made for.
double ImageDpi(unsigned dotsPerMetre);

// How a picture's stored pixels turn to stand upright: mirrored left to right first, then turned
// clockwise. The identity for pictures that say nothing.
struct TPictureTurn {
  int QuarterTurns = 0;  // 0 to 3
  bool Mirrored = false;
  bool Sideways() const { return QuarterTurns % 2 == 1; }
  bool operator==(const TPictureTurn&) const = default;
};

// The turn for an EXIF orientation value: 1 upright, 2 mirrored, 3 upside down, 4 mirrored top to bottom,
// 5 mirrored and a quarter counter-clockwise (its diagonal swapped), 6 a quarter clockwise, 7 mirrored and
// a quarter clockwise, 8 a quarter counter-clockwise. Any other value is upright.
TPictureTurn TurnForExifOrientation(unsigned value);
// The turn that a bitmap's EXIF orientation tag asks for (read with the header too: no pixels needed);
// upright when it has none.
TPictureTurn ExifTurnOf(FIBITMAP* bitmap);

// Pictures larger than this are refused before decoding (the canvas's surfaces hold 32 bits a pixel, and
// cairo's limit is 32767 pixels a side).
constexpr std::uint64_t kMaxImagePixels = 100'000'000;
constexpr unsigned kMaxImageSide = 32767;
bool ImageSizeAllowed(unsigned width, unsigned height);

// A drawable picture: a cairo surface and the size in pixels it stands for (a compressed picture passed
// through to the PDF is a 1 x 1 surface carrying the file's bytes, standing for the full size).
struct TCanvasImage {
  TSurface Surface;
  int Width = 0;
  int Height = 0;
  bool Smooth = true;  // interpolate when scaled; off for one-bit pictures
};

// The bitmap as a cairo surface that takes ownership of it. A black-and-white one-bit bitmap becomes an
// A1 stencil (the canvas draws its set bits in black). A 32-bit bitmap is wrapped without a copy
// (rows read bottom-up through a negative stride, alpha premultiplied in place); other kinds are
// converted to 32 bits once. The bitmap is freed when cairo drops its last reference to the surface (the
// PDF canvas reads the pixels when the page ends). An empty result when the bitmap cannot be converted.
TCanvasImage SurfaceFromBitmap(TBitmap bitmap);

// A JPEG passed through compressed: a 1 x 1 stand-in surface carrying the file's bytes, standing for
// width x height pixels. For PDF targets only, where cairo embeds the JPEG data instead of the stand-in's
// pixel.
TCanvasImage SurfaceFromJpeg(std::unique_ptr<std::string> bytes, int width, int height);

}  // namespace velm
