// The conversation between the agent and its scanner worker (velm-scanner) over a local stream socket:
// frames of one type byte, a 32-bit length in host order and the payload. Both ends are this build, on
// this machine.
//
// Agent to worker, one frame: kList, or kScan with the settings (JSON).
// Worker to agent: for kList, kNames (a JSON array) or kFailed (why SANE did not start); for kScan,
// kOpened, kUnknown (the name is not listed) or kError, then kProgress while a page is read, kPage for each page and kDone at the end, or
// kError when the device fails. The agent closes its end to cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// A page is refused rather than exhausting memory (an A4 page at 1200 dpi in colour is about 420 MB); the
// frame adds the page header.
constexpr std::size_t kMaxPageBytes = std::size_t(600) << 20;
constexpr std::size_t kMaxFrameBytes = kMaxPageBytes + 64;

struct TFrame {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Payload;
  std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

// Writes one frame; false when the other end is gone. Blocks until it is written.
bool WriteFrame(int fd, std::uint8_t type, const void* data, std::size_t size);
inline bool WriteFrame(int fd, std::uint8_t type, const std::string& text) {
  return WriteFrame(fd, type, text.data(), text.size());
}
// A frame whose payload is head followed by body (a page: its header, then its pixels without a copy).
bool WriteFrame(int fd, std::uint8_t type, const void* head, std::size_t headSize, const void* body,
                std::size_t bodySize);

// A page's header in its frame: width, height and channels.
struct TPageHeader {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Channels = 0;
};

// Reads frames from a socket without blocking the caller longer than it asks: Feed takes what the socket
// has, Next hands over a completed frame.
class TFrameReader {
 public:
  // Reads what is available on fd (call after poll says it is readable). False at the end of the stream,
  // on an error or on a frame longer than kMaxFrameBytes.
  bool Feed(int fd);
  // Moves the next complete frame into frame; false when none is complete yet.
  bool Next(TFrame& frame);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte not yet handed over
};

}  // namespace velm::scanwire
