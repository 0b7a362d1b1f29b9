#include "printing/ImageLibrary.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace velm {

namespace {

// The last error of the image library on this thread (the library reports through a callback).
thread_local std::string lastMessage;

void OnImageLibraryMessage(FREE_IMAGE_FORMAT, const char* message) { lastMessage = message ? message : ""; }

void OnTiffError(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  // The Debian build's reader asks libtiff about tags it does not know on every file and libtiff calls
  // that an error; it says nothing about the file.
  if (std::strstr(text, "unknown tag")) return;
  lastMessage = (module && *module ? std::string(module) + ": " : std::string()) + text;
}

cairo_user_data_key_t bitmapKey;

}  // namespace

void TBitmapDeleter::operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
void TMultiBitmapDeleter::operator()(FIMULTIBITMAP* bitmap) const { FreeImage_CloseMultiBitmap(bitmap, 0); }

void InitImageLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_SetOutputMessage(OnImageLibraryMessage);
    TIFFSetErrorHandler(OnTiffError);
    TIFFSetWarningHandler(nullptr);  // warnings about a file that reads are of no use to anyone
  });
}

std::string LastImageLibraryMessage() { return lastMessage; }
void ClearImageLibraryMessage() { lastMessage.clear(); }

double ImageDpi(unsigned dotsPerMetre) {
  if (dotsPerMetre == 0) return 96.0;
  const double dpi = dotsPerMetre * 0.0254;
  const double whole = std::round(dpi);
  return std::fabs(dpi - whole) < 0.05 ? whole : dpi;
}

bool ImageSizeAllowed(unsigned width, unsigned height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         static_cast<std::uint64_t>(width) * height <= kMaxImagePixels;
}

TCanvasImage SurfaceFromBitmap(TBitmap bitmap) {
  TCanvasImage image;
  if (!bitmap) return image;
  FIBITMAP* source = bitmap.get();
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(source);
  const unsigned bpp = FreeImage_GetBPP(source);
  // For 32 bits the library looks at the alpha values themselves: an opaque picture stays RGB24.
  const bool alpha = type == FIT_RGBA16 || FreeImage_IsTransparent(source);
  image.Smooth = !(type == FIT_BITMAP && bpp == 1);
  if (type != FIT_BITMAP || bpp != 32) {
    // cairo has no grey, palette or 16-bit formats: one conversion to 32 bits, which applies the palette
    // and the transparency table.
    TBitmap converted;
    if (type == FIT_BITMAP || type == FIT_RGB16 || type == FIT_RGBA16) {
      converted.reset(FreeImage_ConvertTo32Bits(source));
    } else {
      TBitmap standard(FreeImage_ConvertToStandardType(source, TRUE));
      if (standard) converted.reset(FreeImage_ConvertTo32Bits(standard.get()));
    }
    if (!converted) return image;
    bitmap = std::move(converted);
  }
  FIBITMAP* b = bitmap.get();
  const int width = static_cast<int>(FreeImage_GetWidth(b));
  const int height = static_cast<int>(FreeImage_GetHeight(b));
  if (width <= 0 || height <= 0) return image;
  // 32 bits on little-endian are B, G, R, A: cairo's ARGB32 layout, but cairo wants premultiplied alpha.
  if (alpha) FreeImage_PreMultiplyWithAlpha(b);
  // The library stores rows bottom-up: start at the top row and step backwards.
  const int pitch = static_cast<int>(FreeImage_GetPitch(b));
  TSurface surface(cairo_image_surface_create_for_data(FreeImage_GetScanLine(b, height - 1),
                                                       alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                       width, height, -pitch));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return image;
  if (cairo_surface_set_user_data(surface.get(), &bitmapKey, b, [](void* data) {
        FreeImage_Unload(static_cast<FIBITMAP*>(data));
      }) != CAIRO_STATUS_SUCCESS)
    return image;
  bitmap.release();  // the surface owns it now
  image.Surface = std::move(surface);
  image.Width = width;
  image.Height = height;
  return image;
}

TCanvasImage SurfaceFromJpeg(std::unique_ptr<std::string> bytes, int width, int height) {
  TCanvasImage image;
  TSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return image;
  auto* data = reinterpret_cast<unsigned char*>(bytes->data());
  if (cairo_surface_set_mime_data(
          surface.get(), CAIRO_MIME_TYPE_JPEG, data, bytes->size(),
          [](void* text) { delete static_cast<std::string*>(text); }, bytes.get()) != CAIRO_STATUS_SUCCESS)
    return image;
  bytes.release();  // the surface owns it now
  image.Surface = std::move(surface);
  image.Width = width;
  image.Height = height;
  return image;
}

}  // namespace velm
