// What scanning needs from a scanner platform (SANE here, in sane/): the device list, and a device opened
// for one job that hands over one page at a time, already encoded as the job asked (the platform encodes
// away from the agent: a page's pixels are never decoded or encoded in the agent). The application
// chooses the implementation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm {

enum class TPixelMode { Gray = 0, Color = 1, BlackAndWhite = 2 };
enum class TScanFormat { Jpeg = 0, Png = 1, Tiff = 2, Pdf = 3 };

// One scanned page: 8 bits per sample, rows top to bottom without padding.
struct TScanPage {
  int Width = 0;
  int Height = 0;
  int Channels = 3;  // 3: RGB, 1: grey
  std::vector<std::uint8_t> Pixels;
};

// The document information of a scan PDF.
struct TScanPdfInfo {
  std::string Title;  // empty: "Scan-YYYY-MM-DD-HH-NN-SS" of Created in local time
  std::string Author;
  std::string Creator;
  std::string Producer;
  std::time_t Created = 0;
};

// How each page is encoded.
struct TScanEncoding {
  TScanFormat Format = TScanFormat::Jpeg;
  // Black and white: the page is scanned in colour and made 1-bit by Threshold or Dither.
  TPixelMode PixelMode = TPixelMode::Color;
  int Threshold = 128;    // 0..255: brighter pixels become white
  int Dither = 0;         // 0: threshold; 1..7: a dithering method
  int JpegQuality = 100;  // 0..100 (0: the image library's default)
  int Resolution = 300;   // dots per inch: the size of a PDF page
  TScanPdfInfo Pdf;
};

// One encoded page as the device hands it over.
struct TEncodedScanPage {
  std::vector<std::uint8_t> Bytes;
  // The part of the page's time that went into encoding it.
  std::chrono::microseconds EncodeTime{0};
};

// What a job asks of the device.
struct TScanSettings {
  int Resolution = 300;
  bool Color = true;  // else grey
  bool Feeder = false;
  bool Duplex = false;
  int PageLimit = 1;  // pages to take; below 1 means until the feeder is empty
  // The scanned area from the top left corner, in millimetres; 0: the whole bed (what a page's job scans).
  double WidthMm = 0;
  double HeightMm = 0;
  TScanEncoding Encoding;
};

// A failure of the device, with the page's text (a condition text where one means the same).
class TScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name is not one of the scanners the backend lists (exactly, letter case included).
class TUnknownScanner : public TScanError {
 public:
  using TScanError::TScanError;
};

// A device opened for one job. One thread at a time (the job's worker).
class TScanDevice {
 public:
  virtual ~TScanDevice() = default;
  // Scans and encodes the next page into page. False when there is none left (the flatbed's one page was
  // taken, the feeder is empty, or cancel was set). Throws TScanError when the device fails or the page
  // cannot be encoded. Blocks while the page is scanned; cancel is polled between blocks of data.
  virtual bool NextPage(TEncodedScanPage& page, const std::atomic<bool>& cancel) = 0;
};

class TScannerBackend {
 public:
  virtual ~TScannerBackend() = default;
  // The names of the scanners, as a page uses them. May block while devices are probed; any thread.
  virtual std::vector<std::string> ListScanners() = 0;
  // Opens name (exactly as listed) and applies settings; settings a device does not offer keep its own.
  // Throws TUnknownScanner when name is not listed, TScanError when the device cannot be opened. Any
  // thread.
  virtual std::unique_ptr<TScanDevice> Open(const std::string& name, const TScanSettings& settings) = 0;
};

}  // namespace velm
