// The "data" of a "scan_job" request, read and checked.
#pragma once

#include <string>

#include "common/Json.h"
#include "devices/ScannerBackend.h"

namespace velm {

class TClientScanJobParser {
 public:
  // Reads data (absent members take their defaults) and runs the checks in this order: scanner name,
  // pixel mode, resolution, output format. The first failing check throws std::runtime_error with its
  // text for the page.
  explicit TClientScanJobParser(const json& data);

  std::string ScannerName;
  TPixelMode PixelMode = TPixelMode::Color;
  int Resolution = 0;  // dots per inch, both directions; at most kMaxResolution
  TScanFormat OutputImageFormat = TScanFormat::Jpeg;
  bool EnableDuplex = false;
  bool EnableFeeder = false;
  int FeederCount = 1;              // below 1: every sheet in the feeder
  int JpgCompressionQuality = 100;  // 0..100
  int Threshold = 128;              // 0..255
  int Dither = 0;                   // 0: threshold; 1..7: a dithering method
  std::string PdfTitle;

  // How the job's pages are encoded, their PDF carrying pdf.
  TScanEncoding Encoding(const TScanPdfInfo& pdf) const;

  // A page of this resolution still fits in memory (an A4 page at 1200 dpi is about 420 MB in colour).
  static constexpr int kMaxResolution = 1200;
};

}  // namespace velm
