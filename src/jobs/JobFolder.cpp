/*
 * Creates, fills and deletes the private folder of a print job, and sweeps up folders left by
 * ended processes. The constructor makes the folder and takes a shared lock through a descriptor
 * that Remove closes only after deleting the contents. The sweep tries an exclusive lock on each
 * matching folder, which fails while another descriptor holds the shared one. CreateFile checks
 * the name first, then works from descriptors instead of joining the name to the path.
 */
#include "jobs/JobFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/ConfinedPath.h"
#include "common/HarUtils.h"

namespace velm {

namespace {

std::string HexGuid() {
  std::string out;
  for (char c : NewGuidText())
    if (c != '{' && c != '}' && c != '-') out += c;
  return out;
}

}  // namespace

std::string ConfinementError(const std::string& name) {
  return "FileInfo invalid. The file name \"" + name + "\" leaves the job folder";
}

TJobFolder::TJobFolder(const std::filesystem::path& base) {
  path_ = (base / ("pfg" + HexGuid())).string();
  // Exclusive: a folder that already exists (someone guessed the name) is an error, never reused.
  if (::mkdir(path_.c_str(), 0700) != 0)
    throw std::runtime_error("Cannot create the job folder \"" + path_ + "\": " + std::strerror(errno));
  lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_ >= 0) ::flock(lock_, LOCK_SH);
}

TJobFolder::~TJobFolder() { Remove(); }

void TJobFolder::Remove() {
  if (removed_) return;
  removed_ = true;
  std::error_code ignored;
  // Deleted before the descriptor is closed: the shared lock, if it was taken, keeps a sweep in
  // another process off the folder until the contents are gone.
  std::filesystem::remove_all(path_, ignored);
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

int RemoveStaleJobFolders(const std::filesystem::path& base) {
  int removed = 0;
  std::error_code ec;
  // A base that cannot be opened gives an empty iteration, so the result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    // 35 is the 3 characters of "pfg" plus the 32 digits HexGuid leaves of a GUID's text; the
    // digits are checked from index 3 on.
    if (name.size() != 35 || name.rfind("pfg", 0) != 0 ||
        name.find_first_not_of("0123456789ABCDEFabcdef", 3) != std::string::npos)
      continue;
    struct stat st {};
    // lstat does not follow links, so a link named like a job folder is skipped.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A running agent holds its folders' shared locks: only a folder nobody holds can be taken.
    const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) {
      std::error_code ignored;
      if (std::filesystem::remove_all(entry.path(), ignored) > 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

bool TJobFolder::IsConfinedName(const std::string& name) { return velm::IsConfinedName(name); }

int TJobFolder::CreateFile(const std::string& name) const {
  if (!IsConfinedName(name)) throw std::runtime_error(ConfinementError(name));
  int dir = ::open(path_.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error("Cannot open the job folder: " + std::string(std::strerror(errno)));
  std::string leaf;
  const int parent = OpenConfinedParent(dir, name, leaf);
  // Saved at once, because close may overwrite errno.
  const int failure = errno;
  ::close(dir);
  if (parent < 0)
    throw std::runtime_error(failure == ELOOP || failure == ENOTDIR
                                 ? ConfinementError(name)
                                 : "Cannot create \"" + name + "\": " + std::strerror(failure));
  dir = parent;
  // With O_NOFOLLOW a link as the last segment fails with ELOOP, which becomes the refusal text
  // below.
  const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int e = errno;
  ::close(dir);
  if (fd < 0)
    throw std::runtime_error(e == ELOOP ? ConfinementError(name)
                                        : "Cannot create \"" + name + "\": " + std::strerror(e));
  return fd;
}

}  // namespace velm
