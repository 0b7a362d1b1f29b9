/*
 * Turns the JSON members of a scan request into checked, typed fields, then packs those that shape
 * the encoded picture into a TScanEncoding. The constructor refuses a bad name, mode, resolution
 * or format by throwing, but quietly pulls the lesser settings into range.
 */
#include "devices/ClientScanJobParser.h"

#include <algorithm>
#include <stdexcept>

namespace velm {

TClientScanJobParser::TClientScanJobParser(const json& data) {
  ScannerName = JsonString(data, "scanner_name");
  // The numbers stay 64-bit until they are checked: narrowed to int first, 4294967297 would become
  // 1 and pass.
  const std::int64_t pixelMode = JsonInt(data, "pixel_mode", 1);
  // The default 0 gives a missing resolution the same message as an explicit 0.
  const std::int64_t resolution = JsonInt(data, "resolution", 0);
  const std::int64_t format = JsonInt(data, "output_image_format", 0);
  if (ScannerName.empty()) throw std::runtime_error("Scanner name is required");
  // Negative modes and formats are as invalid as too large ones: no table row serves them.
  if (pixelMode < 0 || pixelMode > 2) throw std::runtime_error("Invalid pixel mode");
  if (resolution == 0) throw std::runtime_error("Resolution is required");
  if (resolution < 0 || resolution > kMaxResolution) throw std::runtime_error("Invalid resolution");
  if (format < 0 || format > 3) throw std::runtime_error("Invalid output image format");
  PixelMode = static_cast<TPixelMode>(pixelMode);
  Resolution = static_cast<int>(resolution);
  OutputImageFormat = static_cast<TScanFormat>(format);
  EnableDuplex = JsonBool(data, "enable_duplex");
  EnableFeeder = JsonBool(data, "enable_feeder");
  // Clamping keeps the meaning of a negative count: -5 becomes -1, still below 1.
  FeederCount = static_cast<int>(std::clamp<std::int64_t>(JsonInt(data, "feeder_count", 1), -1, 100000));
  JpgCompressionQuality =
      static_cast<int>(std::clamp<std::int64_t>(JsonInt(data, "jpg_compression_quality", 100), 0, 100));
  Threshold = static_cast<int>(std::clamp<std::int64_t>(JsonInt(data, "threshold", 128), 0, 255));
  // A method the image library does not have falls back to the plain threshold.
  const std::int64_t dither = JsonInt(data, "dither", 0);
  Dither = dither >= 1 && dither <= 7 ? static_cast<int>(dither) : 0;
  PdfTitle = JsonString(data, "pdf_title");
}

// Feeder and duplex are left out because they steer the device, not the encoder. PdfTitle is not
// read here either; the title used is the one in pdf.
TScanEncoding TClientScanJobParser::Encoding(const TScanPdfInfo& pdf) const {
  TScanEncoding encoding;
  encoding.Format = OutputImageFormat;
  encoding.PixelMode = PixelMode;
  encoding.Threshold = Threshold;
  encoding.Dither = Dither;
  encoding.JpegQuality = JpgCompressionQuality;
  encoding.Resolution = Resolution;
  encoding.Pdf = pdf;
  return encoding;
}

}  // namespace velm
