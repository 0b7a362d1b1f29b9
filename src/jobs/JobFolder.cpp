#include "jobs/JobFolder.h"

#include <fcntl.h>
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
}

TJobFolder::~TJobFolder() { Remove(); }

void TJobFolder::Remove() {
  if (removed_) return;
  removed_ = true;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool TJobFolder::IsConfinedName(const std::string& name) { return velm::IsConfinedName(name); }

int TJobFolder::CreateFile(const std::string& name) const {
  if (!IsConfinedName(name)) throw std::runtime_error(ConfinementError(name));
  int dir = ::open(path_.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error("Cannot open the job folder: " + std::string(std::strerror(errno)));
  std::string leaf;
  const int parent = OpenConfinedParent(dir, name, leaf);
  const int failure = errno;
  ::close(dir);
  if (parent < 0)
    throw std::runtime_error(failure == ELOOP || failure == ENOTDIR
                                 ? ConfinementError(name)
                                 : "Cannot create \"" + name + "\": " + std::strerror(failure));
  dir = parent;
  const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int e = errno;
  ::close(dir);
  if (fd < 0)
    throw std::runtime_error(e == ELOOP ? ConfinementError(name)
                                        : "Cannot create \"" + name + "\": " + std::strerror(e));
  return fd;
}

}  // namespace velm
