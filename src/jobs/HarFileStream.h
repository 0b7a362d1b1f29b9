// A read-only view on the byte range [Start, End) of a spooled file, which it shares (a job inside a group
// and the group see the same file). Positions are relative to Start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/SpoolFile.h"

namespace velm {

class THarFileStream {
 public:
  THarFileStream() = default;
  THarFileStream(std::shared_ptr<const SpoolFile> file, std::uint64_t start, std::uint64_t end)
      : file_(std::move(file)), start_(start), end_(end < start ? start : end) {}

  std::uint64_t Size() const { return end_ - start_; }
  std::uint64_t Start() const { return start_; }
  // Reads up to size bytes at position (relative); returns the count read, short only at the end.
  std::size_t ReadAt(std::uint64_t position, void* buffer, std::size_t size) const {
    if (!file_ || position >= Size()) return 0;
    if (size > Size() - position) size = static_cast<std::size_t>(Size() - position);
    return file_->ReadAt(start_ + position, buffer, size);
  }
  // The window [from, to) of this window.
  THarFileStream Window(std::uint64_t from, std::uint64_t to) const {
    if (to > Size()) to = Size();
    if (from > to) from = to;
    return THarFileStream(file_, start_ + from, start_ + to);
  }
  const SpoolFile& File() const { return *file_; }

 private:
  std::shared_ptr<const SpoolFile> file_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace velm
