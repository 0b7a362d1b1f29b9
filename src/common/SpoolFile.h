// A private temporary file that receives a binary message as its frames arrive, so that memory stays flat
// whatever the message size. Owned by exactly one party at a time (move-only); the file is removed when its
// owner drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm {

// Thrown by SpoolFile::Append when its free space floor would be crossed. Unlike the other failures of a
// spool file (which name local paths and system errors), its text is meant for the page.
class SpoolSpaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SpoolFile {
 public:
  // Creates an empty file, 0600 and exclusive, in dir (created 0700 when missing). Throws on failure.
  // Appends refuse to leave less than keepFree bytes free on the file's disk (0: no floor), so that pages
  // sending large messages cannot fill the user's disk.
  static SpoolFile Create(const std::filesystem::path& dir, std::uint64_t keepFree = 0);
  // A spool file over a descriptor that someone else made (a worker's output, given to it open); the
  // object owns the descriptor and empties the file. No path: nothing is removed when it goes.
  static SpoolFile Adopt(int fd);
  // The directory that connections spool into: <user data dir>/tmp/.
  static std::filesystem::path DefaultDirectory();
  // Removes the spool files ("spool-*") that a previous run left in dir when it crashed; other files stay.
  // Call before any connection spools there. Failures are ignored (the files are retried at the next start).
  static void RemoveLeftovers(const std::filesystem::path& dir);

  SpoolFile() = default;
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  bool IsOpen() const { return fd_ >= 0; }
  // Appends bytes at the end; throws std::runtime_error with the system's reason on a write failure, and
  // SpoolSpaceError "Not enough free disk space ..." (nothing written) when the floor of Create would be
  // crossed.
  void Append(const void* data, std::size_t size);
  std::uint64_t Size() const { return size_; }
  // Takes the file's size from the disk (another process wrote to the descriptor).
  void Resync();
  const std::filesystem::path& Path() const { return path_; }
  int Fd() const { return fd_; }
  // Reads up to size bytes at offset; returns the count read (short only at the end of the file).
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const;
  std::vector<std::uint8_t> ReadAll() const;
  // Truncates to the given size (the dispatcher cuts off the trailing request id this way).
  void Truncate(std::uint64_t size);
  // Closes and deletes the file now.
  void Reset();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t keepFree_ = 0;
  std::filesystem::path path_;
};

}  // namespace velm
