/*
 * Splits a name at its slashes, checks the pieces, and walks them one directory descriptor at a
 * time. The check and the walk share the same splitter, so they agree on the segments. Callers
 * check a name first, because the walk does not look for ".." itself.
 */
#include "common/ConfinedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velm {
namespace {

std::vector<std::string> Segments(const std::string& name) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto at = name.find('/', start);
    // Empty pieces are kept: "a//b" gives "a", "", "b", which IsConfinedName then refuses.
    parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

bool IsConfinedName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  for (const std::string& segment : Segments(name))
    if (segment.empty() || segment == "." || segment == "..") return false;
  return true;
}

int OpenConfinedParent(int root, const std::string& name, std::string& leaf) {
  const std::vector<std::string> segments = Segments(name);
  // A duplicate, so that the loop can close each folder it leaves without closing the caller's
  // root.
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (std::size_t i = 0; dir >= 0 && i + 1 < segments.size(); ++i) {
    if (::mkdirat(dir, segments[i].c_str(), 0700) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(dir);
      errno = e;
      return -1;
    }
    const int next = ::openat(dir, segments[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because close may overwrite the errno that the caller is to see.
    const int e = errno;
    ::close(dir);
    errno = e;
    dir = next;
  }
  leaf = segments.back();
  return dir;
}

}  // namespace velm
