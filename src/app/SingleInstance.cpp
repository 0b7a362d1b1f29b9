/*
 * Keeps an flock on a file while the object lives, so a second process can tell that the first is
 * running. The constructor only settles the path, creating the fallback directory if needed.
 * TryRegister() opens the file once, keeps the descriptor for later calls and tries the lock
 * without waiting.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/HarUtils.h"

namespace velm {

TSingleInstance::TSingleInstance(std::string identity) : path_(RuntimeDirectory() / identity) {}

TSingleInstance::~TSingleInstance() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock; the file stays for the next start
}

std::string TSingleInstance::DefaultIdentity() {
  return "tuniqueinstance_" + GetExecutablePath().filename().string();
}

std::filesystem::path TSingleInstance::RuntimeDirectory() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return r;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("velm-runtime-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Unable to create " + dir.string() + ": " + std::strerror(errno));
  // Another user could have made the directory first to interfere: it must be ours and private.
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link under this name fails S_ISDIR. Mode 0750
  // leaves 0750 & 077 = 050 and is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error("The runtime directory " + dir.string() + " is not private to this user");
  return dir;
}

bool TSingleInstance::TryRegister() {
  if (fd_ < 0) {
    // An flock belongs to the open file, so without O_CLOEXEC a program started from here could
    // hold the lock after this process ends.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::runtime_error("Unable to open the instance lock " + path_.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Done only with the lock held, so a refused instance leaves the holder's number alone. A
    // failed write is ignored: the lock decides, not the content.
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
    return true;
  }
  if (errno == EWOULDBLOCK) return false;
  throw std::runtime_error("Unable to lock " + path_.string() + ": " + std::strerror(errno));
}

}  // namespace velm
