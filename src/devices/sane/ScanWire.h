// The conversation between the agent and its scanner worker (velm-scanner) over a local stream socket, in
// the frames of common/WorkerFrames.h.
//
// Agent to worker, one frame: kList, or kScan with the settings and the page encoding (JSON, ScanRequest).
// Worker to agent: for kList, kNames (a JSON array) or kFailed (why SANE did not start); for kScan,
// kOpened, kUnknown (the name is not listed) or kError, then kProgress while a page is read, kPage for each
// page (encoded in the worker: the agent only passes the bytes on) and kDone at the end, or kError when
// the device fails or a page cannot be encoded. The agent closes its end to cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/WorkerFrames.h"
#include "devices/ScannerBackend.h"

namespace velm::scanwire {

enum EFrame : std::uint8_t {
  kList = 'L',
  kScan = 'S',
  kNames = 'N',
  kFailed = 'F',
  kOpened = 'O',
  kUnknown = 'U',
  kProgress = 'H',
  kPage = 'P',
  kDone = 'D',
  kError = 'E',
};

// A page is refused rather than exhausting memory (an A4 page at 1200 dpi in colour is about 420 MB, and
// its uncompressed TIFF hardly more); the frame adds the page header.
constexpr std::size_t kMaxPageBytes = std::size_t(600) << 20;
constexpr std::size_t kMaxFrameBytes = kMaxPageBytes + 64;

using wire::TFrame;

// Writes one frame; false when the other end is gone. Blocks until it is written.
bool WriteFrame(int fd, std::uint8_t type, const void* data, std::size_t size);
inline bool WriteFrame(int fd, std::uint8_t type, const std::string& text) {
  return WriteFrame(fd, type, text.data(), text.size());
}
// A frame whose payload is head followed by body (a page: its header, then its pixels without a copy).
bool WriteFrame(int fd, std::uint8_t type, const void* head, std::size_t headSize, const void* body,
                std::size_t bodySize);

// A page's header in its frame, before the encoded bytes: how long encoding took.
struct TPageHeader {
  std::uint64_t EncodeMicros = 0;
};

// The kScan request: the device's name, its settings and the encoding of the pages.
nlohmann::json ScanRequest(const std::string& name, const TScanSettings& settings);
// The worker's reading of it; throws std::runtime_error for a request ScanRequest did not make.
TScanSettings ScanSettingsOf(const nlohmann::json& request);

// Frames of at most kMaxFrameBytes.
class TFrameReader : public wire::TFrameReader {
 public:
  TFrameReader() : wire::TFrameReader(kMaxFrameBytes) {}
};

}  // namespace velm::scanwire
