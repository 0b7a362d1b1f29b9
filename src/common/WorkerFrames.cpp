/*
 * Sends and reassembles length-prefixed frames on a stream socket, where a single read may bring
 * part of a frame or several. WriteFrame sends a header, then head, then body. On the other side
 * Feed appends bytes to one buffer and checks the length of the frame at its front, while Next
 * copies completed frames out and advances start_. After a successful Feed, call Next until it
 * returns false before feeding again.
 */
#include "common/WorkerFrames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>

namespace velm::wire {
namespace {

constexpr std::size_t kHeader = 5;

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that went away is an answer, not a signal.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    // Interrupted before anything was sent: p and size are unchanged, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFrame(int fd, std::uint8_t type, const void* head, std::size_t headSize, const void* body,
                std::size_t bodySize, std::size_t maxBytes) {
  const std::size_t size = headSize + bodySize;
  // Refused before the first byte goes out, so the stream stays in step. A failure further down
  // may leave part of a frame sent.
  if (size > maxBytes || size > UINT32_MAX) return false;
  std::uint8_t header[kHeader];
  header[0] = type;
  const auto length = static_cast<std::uint32_t>(size);
  std::memcpy(header + 1, &length, sizeof length);
  return WriteAll(fd, header, sizeof header) && WriteAll(fd, head, headSize) && WriteAll(fd, body, bodySize);
}

// Compacts only once half the buffer is consumed, so an erase never moves more bytes than it
// drops.
bool TFrameReader::Feed(int fd) {
  // Drop what was handed over before growing the buffer.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  std::size_t want = 1 << 16;
  if (buffer_.size() - start_ >= kHeader) {
    std::uint32_t length;
    std::memcpy(&length, buffer_.data() + start_ + 1, sizeof length);
    if (length > max_) return false;
    // A page arrives in large reads into room reserved once for the whole frame.
    buffer_.reserve(start_ + kHeader + length);
    // With a length of 200000 and 65536 bytes buffered, 134469 are missing and want becomes that;
    // it stays between 64 KiB and 1 MiB.
    const std::size_t missing = kHeader + length - (buffer_.size() - start_);
    want = std::clamp<std::size_t>(missing, want, std::size_t(1) << 20);
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + want);
  ssize_t n;
  do n = ::read(fd, buffer_.data() + old, want);
  while (n < 0 && errno == EINTR);
  // Cuts the unused room off again; at end of stream or on an error the buffered bytes are as
  // before.
  buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

bool TFrameReader::Feed(const std::uint8_t* data, std::size_t size) {
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
  if (buffer_.size() - start_ >= kHeader) {
    std::uint32_t length;
    std::memcpy(&length, buffer_.data() + start_ + 1, sizeof length);
    if (length > max_) return false;
  }
  return true;
}

bool TFrameReader::Next(TFrame& frame) {
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeader) return false;
  std::uint32_t length;
  std::memcpy(&length, buffer_.data() + start_ + 1, sizeof length);
  if (available < kHeader + length) return false;
  frame.Type = buffer_[start_];
  const auto* body = buffer_.data() + start_ + kHeader;
  frame.Payload.assign(body, body + length);
  start_ += kHeader + length;
  // Everything was consumed, so the buffer restarts at zero without moving any bytes.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return true;
}

}  // namespace velm::wire
