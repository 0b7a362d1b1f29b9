/*
 * Keeps a byte stream in a file behind one descriptor, with size_ as the position of the next
 * append. Create makes a named file and Adopt wraps an existing descriptor; from then on Append,
 * ReadAt and Truncate use explicit offsets or sizes, never the descriptor's own position. Reset
 * ends ownership, and the destructor and move assignment both go through it.
 */
#include "common/SpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/HarUtils.h"

namespace velm {
namespace {

// Names of spool files: what a crash leaves behind is found by it.
constexpr std::string_view kPrefix = "spool-";

}  // namespace

SpoolFile SpoolFile::Create(const std::filesystem::path& dir, std::uint64_t keepFree) {
  CreatePrivateDirectories(dir);
  std::string templ = (dir / (std::string(kPrefix) + "XXXXXX")).string();
  // mkostemp replaces the XXXXXX in templ with the name it chose, so path_ must be set from templ
  // after this call.
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("Unable to create a spool file in " + dir.string() + ": " +
                             std::strerror(errno));
  SpoolFile f;
  f.fd_ = fd;
  f.path_ = templ;
  f.keepFree_ = keepFree;
  return f;
}

void SpoolFile::RemoveLeftovers(const std::filesystem::path& dir) {
  std::error_code ec;
  // A missing or unreadable folder sets ec and the loop does not run. A failed removal goes to
  // ignored instead, so it does not end the scan.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(kPrefix) && it->is_regular_file(ignored))
      std::filesystem::remove(it->path(), ignored);
  }
}

std::filesystem::path SpoolFile::DefaultDirectory() { return GetUserDataDir() / "tmp"; }

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      keepFree_(std::exchange(other.keepFree_, 0)),
      path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed value. Left filled, it would make the other object's Reset
  // delete the file that now belongs here.
  other.path_.clear();
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    keepFree_ = std::exchange(other.keepFree_, 0);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

SpoolFile::~SpoolFile() { Reset(); }

void SpoolFile::Resync() {
  struct stat st {};
  // When fstat fails, the last known size stays.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

SpoolFile SpoolFile::Adopt(int fd) {
  SpoolFile file;
  // Ownership starts before the truncation, so if that throws, the destructor closes fd and the
  // caller must not close it again.
  file.fd_ = fd;
  if (fd >= 0 && ::ftruncate(fd, 0) != 0)
    throw std::runtime_error(std::string("Cannot empty the output file: ") + std::strerror(errno));
  return file;
}

void SpoolFile::Reset() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
  size_ = 0;
  path_.clear();
}

void SpoolFile::Append(const void* data, std::size_t size) {
  if (keepFree_ > 0) {
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) == 0) {
      const std::uint64_t available = std::uint64_t(fs.f_bavail) * fs.f_frsize;
      // Two steps, because the unsigned subtraction would wrap when less than the floor is free.
      // With 150 MB available and a 100 MB floor, 50 MB may be written, so a 60 MB append throws.
      if (available < keepFree_ || available - keepFree_ < size)
        throw SpoolSpaceError("Not enough free disk space for the message (the agent keeps " +
                                 std::to_string(keepFree_ >> 20) + " MB free)");
    }
  }
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop goes on with the rest. size_ grows with
    // each piece, and after a failure it still counts the bytes that were written.
    ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Unable to write the spool file: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

std::size_t SpoolFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < size) {
    ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Unable to read the spool file: ") + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::vector<std::uint8_t> SpoolFile::ReadAll() const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size_));
  // Cuts the buffer to what was read, in case the file is shorter than size_. Bytes that another
  // process added are missed unless Resync ran first.
  out.resize(ReadAt(0, out.data(), out.size()));
  return out;
}

void SpoolFile::Truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    throw std::runtime_error(std::string("Unable to truncate the spool file: ") + std::strerror(errno));
  // Changed only after success, so the next Append continues at the new end.
  size_ = size;
}

}  // namespace velm
