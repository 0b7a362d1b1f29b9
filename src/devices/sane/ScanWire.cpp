/*
 * Turns a scan job's settings into JSON and back, and writes frames to the socket under one size
 * limit. The agent builds the request; the worker parses the frame's text and has the object read
 * here, where a missing key, a wrong type or an encoding number out of range ends in an exception.
 * No state is kept, so the two ends agree through the key names and the enum numbers alone.
 */
#include "devices/sane/ScanWire.h"

#include <stdexcept>

namespace velm::scanwire {

using nlohmann::json;

// A key dropped here makes ScanSettingsOf throw, and a key added here has no effect until it is
// read there. The name is the exception: the worker takes it from the object itself.
json ScanRequest(const std::string& name, const TScanSettings& settings) {
  const TScanEncoding& e = settings.Encoding;
  const TScanPdfInfo& pdf = e.Pdf;
  return json{{"name", name},
              {"resolution", settings.Resolution},
              {"color", settings.Color},
              {"feeder", settings.Feeder},
              {"duplex", settings.Duplex},
              {"pageLimit", settings.PageLimit},
              {"widthMm", settings.WidthMm},
              {"heightMm", settings.HeightMm},
              {"encoding",
               {{"format", static_cast<int>(e.Format)},
                {"pixelMode", static_cast<int>(e.PixelMode)},
                {"threshold", e.Threshold},
                {"dither", e.Dither},
                {"jpegQuality", e.JpegQuality},
                {"resolution", e.Resolution},
                {"pdf",
                 {{"title", pdf.Title},
                  {"author", pdf.Author},
                  {"creator", pdf.Creator},
                  {"producer", pdf.Producer},
                  {"created", static_cast<std::int64_t>(pdf.Created)}}}}}};
}

TScanSettings ScanSettingsOf(const json& request) {
  // Numbers outside their ranges are refused rather than clamped: only the agent writes this request.
  auto number = [](const json& o, const char* key, int low, int high) {
    // A missing key or a non-number throws a json exception, which the catch below rewords. The
    // range error is a std::runtime_error and passes that catch as it is: a threshold of 256 gives
    // "scan request: bad threshold".
    const int value = o.at(key).get<int>();
    if (value < low || value > high) throw std::runtime_error(std::string("scan request: bad ") + key);
    return value;
  };
  try {
    TScanSettings s;
    s.Resolution = request.at("resolution").get<int>();
    s.Color = request.at("color").get<bool>();
    s.Feeder = request.at("feeder").get<bool>();
    s.Duplex = request.at("duplex").get<bool>();
    s.PageLimit = request.at("pageLimit").get<int>();
    s.WidthMm = request.at("widthMm").get<double>();
    s.HeightMm = request.at("heightMm").get<double>();
    const json& e = request.at("encoding");
    // The upper bounds follow the enums' highest accepted values; a new format or pixel mode is
    // refused until its bound is raised.
    s.Encoding.Format = static_cast<TScanFormat>(number(e, "format", 0, 3));
    s.Encoding.PixelMode = static_cast<TPixelMode>(number(e, "pixelMode", 0, 2));
    s.Encoding.Threshold = number(e, "threshold", 0, 255);
    s.Encoding.Dither = number(e, "dither", 0, 7);
    s.Encoding.JpegQuality = number(e, "jpegQuality", 0, 100);
    s.Encoding.Resolution = number(e, "resolution", 1, 100000);
    const json& pdf = e.at("pdf");
    s.Encoding.Pdf.Title = pdf.at("title").get<std::string>();
    s.Encoding.Pdf.Author = pdf.at("author").get<std::string>();
    s.Encoding.Pdf.Creator = pdf.at("creator").get<std::string>();
    s.Encoding.Pdf.Producer = pdf.at("producer").get<std::string>();
    s.Encoding.Pdf.Created = static_cast<std::time_t>(pdf.at("created").get<std::int64_t>());
    return s;
  } catch (const json::exception& error) {
    throw std::runtime_error(std::string("scan request: ") + error.what());
  }
}

bool WriteFrame(int fd, std::uint8_t type, const void* head, std::size_t headSize, const void* body,
                std::size_t bodySize) {
  // The frame limit is 64 bytes above the page limit, so a page of exactly kMaxPageBytes still
  // fits with its 8-byte header.
  return wire::WriteFrame(fd, type, head, headSize, body, bodySize, kMaxFrameBytes);
}

bool WriteFrame(int fd, std::uint8_t type, const void* data, std::size_t size) {
  return wire::WriteFrame(fd, type, data, size, nullptr, 0, kMaxFrameBytes);
}

}  // namespace velm::scanwire
