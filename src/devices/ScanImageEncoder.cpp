/*
 * Encodes one scanned page in memory: the raw pixels become a FreeImage bitmap, are reduced to 1
 * bit if black and white is asked for, and are then saved as a picture or painted on a cairo PDF
 * page. A finished PDF gets its producer text patched in afterwards, directly in the bytes. Smart
 * pointers own the library objects, so a throw at any step releases them.
 */
#include "devices/ScanImageEncoder.h"

#include <FreeImage.h>
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace velm {
namespace {

using BitmapPtr = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;
using MemoryPtr = std::unique_ptr<FIMEMORY, decltype(&FreeImage_CloseMemory)>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Takes ownership of a fresh FreeImage result and turns a null one into an exception, so the code
// after a call can use the bitmap without a check.
BitmapPtr Bitmap(FIBITMAP* bitmap) {
  if (!bitmap) throw std::runtime_error("The image library could not hold the picture");
  return BitmapPtr(bitmap, FreeImage_Unload);
}

// The page as a FreeImage bitmap: 24-bit (FreeImage keeps BGR order) or 8-bit grey; FreeImage stores rows
// bottom-up.
BitmapPtr ToBitmap(const TScanPage& page) {
  const bool color = page.Channels == 3;
  BitmapPtr bitmap = Bitmap(FreeImage_Allocate(page.Width, page.Height, color ? 24 : 8));
  if (!color) {
    // Index i is given grey level i, which lets the grey rows be copied below without translating
    // pixels.
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  // The page's rows follow each other without padding. FreeImage's rows may be padded, so the
  // output address is taken from the library for each row.
  const std::size_t rowBytes = static_cast<std::size_t>(page.Width) * page.Channels;
  for (int y = 0; y < page.Height; ++y) {
    const std::uint8_t* in = page.Pixels.data() + rowBytes * y;
    BYTE* out = FreeImage_GetScanLine(bitmap.get(), page.Height - 1 - y);
    if (!color) {
      std::memcpy(out, in, rowBytes);
      continue;
    }
    for (int x = 0; x < page.Width; ++x, in += 3, out += 3) {
      out[FI_RGBA_RED] = in[0];
      out[FI_RGBA_GREEN] = in[1];
      out[FI_RGBA_BLUE] = in[2];
    }
  }
  return bitmap;
}

// 1 bit per pixel: black 0, white 1.
BitmapPtr ToBlackAndWhite(FIBITMAP* source, int threshold, int dither) {
  // Both ways to 1 bit start from grey levels, so a colour page is reduced to one byte per pixel
  // first. Method 1 is the library's enumerator 0, hence the subtraction.
  BitmapPtr grey = Bitmap(FreeImage_ConvertToGreyscale(source));
  if (dither >= 1) return Bitmap(FreeImage_Dither(grey.get(), static_cast<FREE_IMAGE_DITHER>(dither - 1)));
  // Our own threshold: only pixels brighter than the threshold become white (the library's counts equal
  // ones as white too).
  const int width = static_cast<int>(FreeImage_GetWidth(grey.get()));
  const int height = static_cast<int>(FreeImage_GetHeight(grey.get()));
  BitmapPtr mono = Bitmap(FreeImage_Allocate(width, height, 1));
  RGBQUAD* palette = FreeImage_GetPalette(mono.get());
  // Index 0 is black and 1 is white, so a set bit below means a white pixel.
  palette[0] = RGBQUAD{0, 0, 0, 0};
  palette[1] = RGBQUAD{255, 255, 255, 0};
  for (int y = 0; y < height; ++y) {
    // Both bitmaps are bottom-up, so the same y addresses the same row and no flip is needed.
    const BYTE* in = FreeImage_GetScanLine(grey.get(), y);
    BYTE* out = FreeImage_GetScanLine(mono.get(), y);
    // The loop only sets white bits, so the row must start out black; the pitch covers its padding
    // too.
    std::memset(out, 0, FreeImage_GetPitch(mono.get()));
    // The leftmost pixel is the highest bit: x = 10 lands in byte 1 with mask 0x20. At threshold
    // 128, grey 128 stays black and 129 turns white.
    for (int x = 0; x < width; ++x)
      if (in[x] > threshold) out[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
  }
  return mono;
}

// Writes bitmap to a memory stream; the meaning of flags depends on format.
std::vector<std::uint8_t> Save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags) {
  MemoryPtr memory(FreeImage_OpenMemory(), FreeImage_CloseMemory);
  if (!memory || !FreeImage_SaveToMemory(format, bitmap, memory.get(), flags))
    throw std::runtime_error("The image library could not write the picture");
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!FreeImage_AcquireMemory(memory.get(), &data, &size))
    throw std::runtime_error("The image library could not write the picture");
  // The acquired pointer belongs to the stream, so the bytes are copied out before memory closes
  // it.
  return std::vector<std::uint8_t>(data, data + size);
}

// cairo calls this repeatedly as it produces the PDF. The closure is the output string, which has
// to stay alive until the surface is finished.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Local time in ISO form without a zone. localtime_r fills the caller's own structure, so parallel
// encodings do not share a buffer.
std::string PdfDate(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// A one-page PDF holding bitmap (any bit depth), the page measuring the picture at resolution dpi.
std::vector<std::uint8_t> Pdf(FIBITMAP* bitmap, int resolution, const TScanPdfInfo& info) {
  // Going to 32 bits first lets one row copy serve 1-bit, grey and colour bitmaps; cairo's RGB24
  // also takes four bytes per pixel and ignores the fourth.
  BitmapPtr rgb = Bitmap(FreeImage_ConvertTo32Bits(bitmap));
  const int width = static_cast<int>(FreeImage_GetWidth(rgb.get()));
  const int height = static_cast<int>(FreeImage_GetHeight(rgb.get()));
  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("Could not make the PDF page: out of memory");
  // FreeImage's 32-bit rows (bottom-up, BGRA in memory) are cairo's native-endian xRGB on this machine.
  cairo_surface_flush(image.get());
  // cairo must be flushed before its pixels are written directly and told afterwards that they
  // changed. Its stride may exceed width * 4, so the rows are copied one by one.
  unsigned char* pixels = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  for (int y = 0; y < height; ++y)
    std::memcpy(pixels + static_cast<std::size_t>(stride) * y,
                FreeImage_GetScanLine(rgb.get(), height - 1 - y), static_cast<std::size_t>(width) * 4);
  cairo_surface_mark_dirty(image.get());

  // A PDF point is 1/72 inch: 2480 by 3508 pixels at 300 dpi give 595.2 by 841.92, rounded to 595
  // by 842. The minimum of 1 keeps a tiny picture from rounding to an empty page. resolution must
  // not be 0, which the job parser ensures for its jobs.
  const double pageWidth = std::max(1.0, std::round(width * 72.0 / resolution));
  const double pageHeight = std::max(1.0, std::round(height * 72.0 / resolution));
  std::string out;
  {
    // out is declared outside this block because the surface writes into it until it is finished;
    // the bytes are complete only then.
    SurfacePtr pdf(cairo_pdf_surface_create_for_stream(AppendToString, &out, pageWidth, pageHeight),
                   cairo_surface_destroy);
    std::string title = info.Title;
    if (title.empty()) {
      std::tm local{};
      localtime_r(&info.Created, &local);
      char text[40];
      std::strftime(text, sizeof text, "Scan-%Y-%m-%d-%H-%M-%S", &local);
      title = text;
    }
    cairo_pdf_surface_set_metadata(pdf.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(pdf.get(), CAIRO_PDF_METADATA_AUTHOR, info.Author.c_str());
    cairo_pdf_surface_set_metadata(pdf.get(), CAIRO_PDF_METADATA_CREATOR, info.Creator.c_str());
    cairo_pdf_surface_set_metadata(pdf.get(), CAIRO_PDF_METADATA_CREATE_DATE, PdfDate(info.Created).c_str());
    CairoPtr cr(cairo_create(pdf.get()), cairo_destroy);
    // Rounding can make the two scales differ slightly; scaling each direction by itself makes the
    // picture fill the page exactly.
    cairo_scale(cr.get(), pageWidth / width, pageHeight / height);
    cairo_set_source_surface(cr.get(), image.get(), 0, 0);
    cairo_paint(cr.get());
    // The drawing context is released before the surface is finished, and finishing writes the
    // rest of the file. cairo keeps a surface's error in its status, so one check here also
    // catches an earlier failure to write.
    cr.reset();
    cairo_surface_finish(pdf.get());
    if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS)
      throw std::runtime_error(std::string("Could not make the PDF: ") +
                               cairo_status_to_string(cairo_surface_status(pdf.get())));
  }
  // A false result leaves out as cairo wrote it, and the page still goes out with cairo's own
  // producer text.
  SetPdfProducer(out, info.Producer);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// FreeImage's plug-ins are loaded once per process.
void InitialiseImageLibrary() {
  static std::once_flag once;
  // Threads arriving during the first call wait until it has completed, so none uses the library
  // half initialised.
  std::call_once(once, [] { FreeImage_Initialise(FALSE); });
}

// Parentheses and backslashes delimit or escape a PDF literal string, so each gets a backslash:
// a(b becomes a\(b.
std::string PdfStringEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Works on a copy and swaps it in at the end, so each false return leaves pdf as it was. Changing
// the text's length moves what follows it, so the table entries and the table's own position must
// change by the same amount.
bool SetPdfProducer(std::string& pdf, const std::string& producer) {
  const std::size_t key = pdf.rfind("/Producer (");
  if (key == std::string::npos) return false;
  const std::size_t start = key + std::strlen("/Producer (");
  // The end of the string: its closing parenthesis, counting nested pairs and skipping escapes.
  std::size_t end = start;
  for (int depth = 1; end < pdf.size(); ++end) {
    if (pdf[end] == '\\') {
      ++end;
    } else if (pdf[end] == '(') {
      ++depth;
    } else if (pdf[end] == ')' && --depth == 0) {
      break;
    }
  }
  if (end >= pdf.size()) return false;
  // The trailer must lie behind the string; the number after the nine letters of "startxref" has
  // to lead to the word "xref", which confirms a classic table.
  const std::size_t startxref = pdf.rfind("startxref");
  if (startxref == std::string::npos || startxref < end) return false;
  const long xref = std::strtol(pdf.c_str() + startxref + 9, nullptr, 10);
  if (xref <= 0 || static_cast<std::size_t>(xref) >= pdf.size() || pdf.compare(xref, 4, "xref") != 0)
    return false;

  const std::string replacement = PdfStringEscaped(producer);
  // Negative when the new text is shorter: 12 bytes in place of 30 give -18, and an entry of
  // 0000001500 becomes 0000001482.
  const long delta = static_cast<long>(replacement.size()) - static_cast<long>(end - start);
  // Entries after "xref", "<first> <count>": 20 bytes each, the offset in the first ten.
  std::size_t position = pdf.find('\n', xref) + 1;
  long first = 0, count = 0;
  if (std::sscanf(pdf.c_str() + position, "%ld %ld", &first, &count) != 2) return false;
  position = pdf.find('\n', position) + 1;
  std::string fixed = pdf;
  for (long i = 0; i < count; ++i, position += 20) {
    if (position + 20 > pdf.size()) return false;
    const long offset = std::strtol(pdf.c_str() + position, nullptr, 10);
    // Character 17 follows the ten-digit offset, a space, five generation digits and a space. Free
    // entries ("f") hold an object number rather than an offset, so they must not move. The object
    // holding the string starts before it and stays put.
    if (pdf[position + 17] == 'n' && offset > static_cast<long>(start)) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%010ld", offset + delta);
      // Ten digits replace ten, so positions found in pdf remain valid in fixed.
      fixed.replace(position, 10, digits);
    }
  }
  // This number can change its digit count, as from 1002 to 998. It is replaced before the
  // producer text, which lies further forward, so start and end still fit.
  const std::size_t numberStart = fixed.find_first_of("0123456789", startxref + 9);
  const std::size_t numberEnd = fixed.find_first_not_of("0123456789", numberStart);
  fixed.replace(numberStart, numberEnd - numberStart, std::to_string(xref + delta));
  fixed.replace(start, end - start, replacement);
  pdf.swap(fixed);
  return true;
}

std::vector<std::uint8_t> EncodeScanPage(const TScanPage& page, const TScanEncoding& encoding) {
  InitialiseImageLibrary();
  BitmapPtr bitmap = ToBitmap(page);
  if (encoding.PixelMode == TPixelMode::BlackAndWhite)
    bitmap = ToBlackAndWhite(bitmap.get(), encoding.Threshold, encoding.Dither);
  switch (encoding.Format) {
    case TScanFormat::Jpeg: {
      // JPEG has no 1-bit form: black and white goes out as 8-bit grey. Quality 0 is the library's default.
      if (FreeImage_GetBPP(bitmap.get()) == 1) bitmap = Bitmap(FreeImage_ConvertTo8Bits(bitmap.get()));
      // Zero is therefore passed as 1, the nearest real quality.
      const int quality = encoding.JpegQuality < 1 ? 1 : encoding.JpegQuality;
      return Save(bitmap.get(), FIF_JPEG, quality);
    }
    case TScanFormat::Png:
      return Save(bitmap.get(), FIF_PNG, PNG_DEFAULT);
    // CCITT fax compression takes 1-bit pictures only; other depths use the library's default.
    case TScanFormat::Tiff:
      return Save(bitmap.get(), FIF_TIFF,
                  FreeImage_GetBPP(bitmap.get()) == 1 ? TIFF_CCITTFAX4 : TIFF_DEFAULT);
    case TScanFormat::Pdf:
      return Pdf(bitmap.get(), encoding.Resolution, encoding.Pdf);
  }
  return {};
}

}  // namespace velm
