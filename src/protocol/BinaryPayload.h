// The payload of a binary request: a byte window [Offset, file end) of the spooled message, owned together
// with its spool file. The dispatcher cuts the trailing 10 bytes (2 unused bytes and the 8-byte request id)
// off the file before handing it over, so the window ends where the file ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/SpoolFile.h"

namespace velm {

class TBinaryPayload {
 public:
  TBinaryPayload() = default;
  TBinaryPayload(SpoolFile file, std::uint64_t offset) : file_(std::move(file)), offset_(offset) {}
  TBinaryPayload(TBinaryPayload&&) noexcept = default;
  TBinaryPayload& operator=(TBinaryPayload&&) noexcept = default;

  // Bytes in the window.
  std::uint64_t Size() const { return file_.Size() > offset_ ? file_.Size() - offset_ : 0; }
  // Offset of the window's first byte inside File().
  std::uint64_t Offset() const { return offset_; }
  // Reads up to size bytes at position (relative to the window); returns the count read.
  std::size_t ReadAt(std::uint64_t position, void* buffer, std::size_t size) const {
    if (position >= Size()) return 0;
    if (size > Size() - position) size = static_cast<std::size_t>(Size() - position);
    return file_.ReadAt(offset_ + position, buffer, size);
  }
  std::vector<std::uint8_t> ReadAll() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(Size()));
    out.resize(ReadAt(0, out.data(), out.size()));
    return out;
  }
  // The spool file itself, for handlers that keep the payload (take it with std::move; no copy).
  SpoolFile& File() { return file_; }
  const SpoolFile& File() const { return file_; }

 private:
  SpoolFile file_;
  std::uint64_t offset_ = 0;
};

}  // namespace velm
