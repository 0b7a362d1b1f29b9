#include "documents/render/ImageLibrary.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

namespace {

using TFdHandle = TFdReader::TState;

unsigned ReadFd(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* h = static_cast<TFdHandle*>(handle);
  const ssize_t n = ::pread(h->fd, buffer, static_cast<std::size_t>(size) * count, h->offset);
  if (n <= 0 || size == 0) return 0;
  h->offset += n;
  return static_cast<unsigned>(n / size);
}
unsigned WriteNothing(void*, unsigned, unsigned, fi_handle) { return 0; }
int SeekFd(fi_handle handle, long offset, int origin) {
  auto* h = static_cast<TFdHandle*>(handle);
  const long base = origin == SEEK_CUR ? h->offset : origin == SEEK_END ? h->size : 0;
  if (base + offset < 0) return -1;
  h->offset = base + offset;
  return 0;
}
long TellFd(fi_handle handle) { return static_cast<TFdHandle*>(handle)->offset; }

}  // namespace

TFdReader::TFdReader(int fd) : io_{ReadFd, WriteNothing, SeekFd, TellFd}, state_{fd, 0, 0} {
  struct stat st {};
  if (::fstat(fd, &st) == 0) state_.size = static_cast<long>(st.st_size);
}

bool IsReadablePicture(int fd, const std::string& name) {
  InitImageLibrary();
  TFdReader reader(fd);
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(reader.IO(), reader.Handle(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(name.c_str());
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}

TFileKind ChooseFileKind(const std::string& path, bool readContent) {
  if (readContent) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const bool picture = IsReadablePicture(fd, path);
      ::close(fd);
      if (picture) return TFileKind::Image;
    }
  }
  return FileKindByName(path);
}

std::string LastImageLibraryMessage() { return lastMessage; }
void ClearImageLibraryMessage() { lastMessage.clear(); }

double ImageDpi(unsigned dotsPerMetre) {
  if (dotsPerMetre == 0) return 96.0;
  const double dpi = dotsPerMetre * 0.0254;
  const double whole = std::round(dpi);
  return std::fabs(dpi - whole) < 0.05 ? whole : dpi;
}

TPictureTurn TurnForExifOrientation(unsigned value) {
  switch (value) {
    case 2:
      return {0, true};
    case 3:
      return {2, false};
    case 4:
      return {2, true};
    case 5:
      return {3, true};
    case 6:
      return {1, false};
    case 7:
      return {1, true};
    case 8:
      return {3, false};
    default:
      return {};
  }
}

TPictureTurn ExifTurnOf(FIBITMAP* bitmap) {
  FITAG* tag = nullptr;
  if (!bitmap || !FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) || !tag) return {};
  // A SHORT by the standard; a file that stores it otherwise is read as upright rather than guessed at.
  if (FreeImage_GetTagType(tag) != FIDT_SHORT || FreeImage_GetTagCount(tag) < 1 ||
      !FreeImage_GetTagValue(tag))
    return {};
  return TurnForExifOrientation(*static_cast<const WORD*>(FreeImage_GetTagValue(tag)));
}

bool ImageSizeAllowed(unsigned width, unsigned height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         static_cast<std::uint64_t>(width) * height <= kMaxImagePixels;
}

namespace {

// A black-and-white one-bit bitmap as an A1 stencil (set bits are ink), 1/32 of the size it would take
// in 32 bits; null for other bitmaps. The library packs the leftmost pixel into the most significant bit
// and cairo (on little-endian) into the least, and which palette entry is black depends on the file
// (MINISWHITE TIFFs have white first).
TSurface StencilFromBitmap(FIBITMAP* source) {
  if (FreeImage_GetImageType(source) != FIT_BITMAP || FreeImage_GetBPP(source) != 1 ||
      FreeImage_IsTransparent(source))
    return nullptr;
  const RGBQUAD* palette = FreeImage_GetPalette(source);
  auto is = [](const RGBQUAD& c, BYTE v) { return c.rgbRed == v && c.rgbGreen == v && c.rgbBlue == v; };
  if (!palette || !((is(palette[0], 0) && is(palette[1], 255)) || (is(palette[0], 255) && is(palette[1], 0))))
    return nullptr;
  const bool zeroIsBlack = is(palette[0], 0);
  const int width = static_cast<int>(FreeImage_GetWidth(source));
  const int height = static_cast<int>(FreeImage_GetHeight(source));
  TSurface surface(cairo_image_surface_create(CAIRO_FORMAT_A1, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const int bytes = (width + 7) / 8;
  for (int y = 0; y < height; ++y) {
    const BYTE* in = FreeImage_GetScanLine(source, height - 1 - y);
    unsigned char* out = data + static_cast<std::size_t>(y) * stride;
    for (int i = 0; i < bytes; ++i) {
      unsigned v = zeroIsBlack ? ~in[i] & 0xffu : in[i];
      v = ((v & 0xf0u) >> 4) | ((v & 0x0fu) << 4);
      v = ((v & 0xccu) >> 2) | ((v & 0x33u) << 2);
      v = ((v & 0xaau) >> 1) | ((v & 0x55u) << 1);
      out[i] = static_cast<unsigned char>(v);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

TCanvasImage SurfaceFromBitmap(TBitmap bitmap) {
  TCanvasImage image;
  if (!bitmap) return image;
  FIBITMAP* source = bitmap.get();
  if (TSurface stencil = StencilFromBitmap(source)) {
    image.Width = static_cast<int>(FreeImage_GetWidth(source));
    image.Height = static_cast<int>(FreeImage_GetHeight(source));
    image.Smooth = false;
    image.Surface = std::move(stencil);
    return image;
  }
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
