#include "jobs/JobFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/HarUtils.h"

namespace velm {

namespace {

std::string HexGuid() {
  std::string out;
  for (char c : NewGuidText())
    if (c != '{' && c != '}' && c != '-') out += c;
  return out;
}

std::vector<std::string> Segments(const std::string& name) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto at = name.find('/', start);
    parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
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

bool TJobFolder::IsConfinedName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  for (const std::string& segment : Segments(name))
    if (segment.empty() || segment == "." || segment == "..") return false;
  return true;
}

int TJobFolder::CreateFile(const std::string& name) const {
  if (!IsConfinedName(name)) throw std::runtime_error(ConfinementError(name));
  int dir = ::open(path_.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error("Cannot open the job folder: " + std::string(std::strerror(errno)));
  const std::vector<std::string> segments = Segments(name);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (::mkdirat(dir, segments[i].c_str(), 0700) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(dir);
      throw std::runtime_error("Cannot create \"" + name + "\": " + std::strerror(e));
    }
    const int next = ::openat(dir, segments[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(dir);
    if (next < 0)
      throw std::runtime_error(e == ELOOP || e == ENOTDIR
                                   ? ConfinementError(name)
                                   : "Cannot create \"" + name + "\": " + std::strerror(e));
    dir = next;
  }
  const int fd =
      ::openat(dir, segments.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int e = errno;
  ::close(dir);
  if (fd < 0)
    throw std::runtime_error(e == ELOOP ? ConfinementError(name)
                                        : "Cannot create \"" + name + "\": " + std::strerror(e));
  return fd;
}

}  // namespace velm
