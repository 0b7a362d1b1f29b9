// The framing of the agent's conversations with its worker processes (the scanner worker, the render
// worker) over a local stream socket: frames of one type byte, a 32-bit length in host order and the
// payload. Both ends are this build, on this machine; each conversation names its frame types and its
// largest frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velm::wire {

struct TFrame {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Payload;
  std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

// Writes one frame whose payload is head followed by body (a page: its header, then its pixels without a
// copy); false when the other end is gone or the frame would be longer than maxBytes. Blocks until it is
// written.
bool WriteFrame(int fd, std::uint8_t type, const void* head, std::size_t headSize, const void* body,
                std::size_t bodySize, std::size_t maxBytes);

// Reads frames from a socket without blocking the caller longer than it asks: Feed takes what the socket
// has, Next hands over a completed frame.
class TFrameReader {
 public:
  explicit TFrameReader(std::size_t maxFrameBytes) : max_(maxFrameBytes) {}
  // Reads what is available on fd (call after poll says it is readable). False at the end of the stream,
  // on an error or on a frame longer than the largest frame.
  bool Feed(int fd);
  // Takes bytes that arrived some other way (a fuzz target, a test).
  bool Feed(const std::uint8_t* data, std::size_t size);
  // Moves the next complete frame into frame; false when none is complete yet.
  bool Next(TFrame& frame);

 private:
  std::size_t max_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte not yet handed over
};

}  // namespace velm::wire
