/*
 * Writes the new content beside the target and renames it into place; the first error is kept in
 * err, which skips the steps after it except close.
 */
#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velm {

void ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
  std::string temp = file.string() + ".XXXXXX";
  // mkostemp creates the file exclusively with mode 0600; the wanted mode is set once the content is in.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    throw std::runtime_error("Cannot write the file " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  // Flushed before the rename, so that after a crash the name does not lead to content that never
  // reached the disk.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    throw std::runtime_error("Cannot write the file " + file.string() + ": " + std::strerror(err));
  }
}

}  // namespace velm
