/*
 * Turns a picture file into a cairo surface and draws it on printer pages. The constructor does
 * all the reading: it sets the surface, the resolution and the turn, either from a JPEG's header
 * with the compressed bytes passed on, or from a decoded bitmap. PrintPages takes size, place and
 * orientation from the file name, sets the device up and draws the same surface once for each
 * entry; Place works out the rectangle from the device's page size and resolution.
 */
#include "documents/render/FileImage.h"

#include <FreeImage.h>

#include <cctype>
#include <charconv>

#include "documents/render/PagePlacement.h"
#include "documents/render/PrinterCanvas.h"

namespace velm {

namespace {

struct MemoryDeleter {
  void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using TMemory = std::unique_ptr<FIMEMORY, MemoryDeleter>;

[[noreturn]] void FailLoad() { throw EPrinter("Could not load image file."); }

// The number after the first occurrence of key: digits with at most one "." (read up to the first other
// character). False when the key is missing or no digit follows it.
bool NumberAfter(const std::string& name, const char* key, double& value) {
  const auto at = name.find(key);
  if (at == std::string::npos) return false;
  std::string text;
  bool dot = false, digit = false;
  // Keys are three characters long, hence the 3. In "PH=6.png" the text read is "6.", since the
  // dot is taken before the "p" stops the loop, and it still parses as 6.
  for (std::size_t i = at + 3; i < name.size(); ++i) {
    const char c = name[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
    text += c;
  }
  if (!digit) return false;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc()) return false;
  value = parsed;
  return true;
}

}  // namespace

TImageNameParameters ReadImageNameParameters(const std::string& fileName) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole name is kept.
  const std::string name = fileName.substr(fileName.find_last_of('/') + 1);
  TImageNameParameters p;
  if (NumberAfter(name, "PW=", p.Width)) NumberAfter(name, "PH=", p.Height);
  NumberAfter(name, "PX=", p.X);
  NumberAfter(name, "PY=", p.Y);
  const auto at = name.find("PO=");
  if (at != std::string::npos && at + 3 < name.size() && (name[at + 3] == 'L' || name[at + 3] == 'P'))
    p.Orientation = name[at + 3];
  return p;
}

TFileImage::TFileImage(TJobFileImageInfo& info, TPrinter& device) : TFileBase(info, device) {
  InitImageLibrary();
  auto bytes = std::make_unique<std::string>(ReadFileData(info));
  // The library addresses memory with 32-bit sizes.
  if (bytes->empty() || bytes->size() > 0xffffffffu) FailLoad();
  TMemory memory(
      FreeImage_OpenMemory(reinterpret_cast<BYTE*>(bytes->data()), static_cast<DWORD>(bytes->size())));
  if (!memory) FailLoad();
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(info.FileName.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) FailLoad();

  // The header first: the size is checked before anything is decoded, and a JPEG needs no more.
  TBitmap header;
  // A format that cannot be read without its pixels skips this block; its size is checked only
  // after decoding.
  if (FreeImage_FIFSupportsNoPixels(format)) {
    FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
    // JPEG_CMYK keeps such a picture as CMYK; otherwise the library would convert it to RGB and
    // the colour type test below would miss it.
    header.reset(FreeImage_LoadFromMemory(format, memory.get(),
                                          FIF_LOAD_NOPIXELS | (format == FIF_JPEG ? JPEG_CMYK : 0)));
    if (!header) FailLoad();
    const unsigned width = FreeImage_GetWidth(header.get()), height = FreeImage_GetHeight(header.get());
    DpiX = ImageDpi(FreeImage_GetDotsPerMeterX(header.get()));
    DpiY = ImageDpi(FreeImage_GetDotsPerMeterY(header.get()));
    Turn = ExifTurnOf(header.get());
    // A CMYK JPEG is decoded: cairo would embed it without the inversion such files are stored with.
    if (format == FIF_JPEG && FreeImage_GetColorType(header.get()) != FIC_CMYK && width > 0 && height > 0 &&
        width <= 0x7fffffff && height <= 0x7fffffff) {
      // The memory stream reads straight from bytes, so it is closed before they are given away.
      memory.reset();
      Image = SurfaceFromJpeg(std::move(bytes), static_cast<int>(width), static_cast<int>(height));
      if (!Image.Surface) FailLoad();
      return;
    }
    if (!ImageSizeAllowed(width, height))
      throw EPrinter("The image is too large to print (" + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels)");
  }
  FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
  TBitmap bitmap(FreeImage_LoadFromMemory(format, memory.get(), 0));
  memory.reset();
  bytes.reset();
  if (!bitmap) FailLoad();
  if (!ImageSizeAllowed(FreeImage_GetWidth(bitmap.get()), FreeImage_GetHeight(bitmap.get())))
    throw EPrinter("The image is too large to print");
  // Read before the bitmap is moved into the surface. For formats without a header pass these are
  // the first values set.
  DpiX = ImageDpi(FreeImage_GetDotsPerMeterX(bitmap.get()));
  DpiY = ImageDpi(FreeImage_GetDotsPerMeterY(bitmap.get()));
  Turn = ExifTurnOf(bitmap.get());
  Image = SurfaceFromBitmap(std::move(bitmap));
  if (!Image.Surface) FailLoad();
}

TRect TFileImage::Place(const TImageNameParameters& name) {
  const double xdpi = Device.XDPI(), ydpi = Device.YDPI();
  // With PW=4, PH=6 and PX=0.5 at 300 dpi the picture gets 1200 x 1800 pixels with its left edge
  // at 150. A missing width or height gives 0 and leads to the fitted case.
  const std::int32_t width = RoundPixels(name.Width * xdpi);
  const std::int32_t height = RoundPixels(name.Height * ydpi);
  if (width > 0 && height > 0) {
    const std::int32_t x = RoundPixels(name.X * xdpi);
    const std::int32_t y = RoundPixels(name.Y * ydpi);
    return {x, y, x + width, y + height};
  }
  // Fitted at the corner of the printable area, not centred, as it stands upright. A picture so small
  // that it rounds to no pixel counts as one pixel, so the scale stays finite.
  const bool sideways = Turn.Sideways();
  // A sideways turn swaps stored rows and columns, each keeping its own resolution: 1200 x 600
  // pixels at 300 dpi on a 600 dpi device stand 1200 wide and 2400 high.
  const double iw =
      std::max(RoundPixels(sideways ? Image.Height * xdpi / DpiY : Image.Width * xdpi / DpiX), 1);
  const double ih =
      std::max(RoundPixels(sideways ? Image.Width * ydpi / DpiX : Image.Height * ydpi / DpiY), 1);
  // The smaller ratio keeps the proportions and lets both sides fit: for 1200 x 2400 on a page of
  // 4800 x 6600 it is 2.75, giving 3300 x 6600. Small pictures are enlarged too.
  const double s = std::min(Device.PageWidth() / iw, Device.PageHeight() / ih);
  return {0, 0, RoundPixels(iw * s), RoundPixels(ih * s)};
}

std::uint32_t TFileImage::PrintPages(const std::vector<std::string>& pages) {
  for (const std::string& entry : pages)
    if (PageNumberOf(entry) != 1) throw EPrinter("Page " + entry + " does not exist in the image file");
  if (pages.empty()) return 0;
  const TImageNameParameters name = ReadImageNameParameters(FileInfo.FileName);
  const bool began = !Device.Printing();
  const TPrinterOrientation before = Device.Orientation();
  if (began) Device.SetRawMode(false);
  if (name.Orientation == 'L') Device.SetOrientation(TPrinterOrientation::poLandscape);
  if (name.Orientation == 'P') Device.SetOrientation(TPrinterOrientation::poPortrait);
  // Puts the orientation back only for a document begun here; in a caller's document the one from
  // the name stays.
  auto restore = [&] {
    if (began && Device.Orientation() != before) Device.SetOrientation(before);
  };
  std::int32_t jobId = 0;
  try {
    if (began) Device.BeginDoc();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (i > 0) Device.NewPage();
      Device.Canvas().DrawImage(Place(name), Image.Surface.get(), Image.Width, Image.Height,
                                Turn.QuarterTurns, Image.Smooth, Turn.Mirrored);
    }
    if (began) jobId = Device.EndDoc();
  } catch (...) {
    // BeginDoc itself may have failed, in which case there may be no document to abort.
    if (began && Device.Printing()) {
      try {
        Device.Abort();
      } catch (const std::exception&) {
        // The drawing's error is the one worth reporting.
      }
    }
    restore();
    throw;
  }
  restore();
  return static_cast<std::uint32_t>(jobId);
}

// The cast relies on this kind being created only with TJobFileImageInfo settings.
void RegisterImageKind() {
  RegisterFileKind(TFileKind::Image, [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
    return std::make_unique<TFileImage>(static_cast<TJobFileImageInfo&>(info), device);
  });
}

}  // namespace velm
