/*
 * Turns a group archive into a folder of extracted files and a checked member list. The
 * constructor creates the folder, Unpack extracts the entries into it, and ReadList then reads
 * metadata.json from there, so the steps must run in this order. A failure in either step removes
 * the folder; otherwise the folder lives as long as the object, and so do the paths in Members_.
 */
#include "documents/GroupMembers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/ConfinedPath.h"
#include "common/Json.h"
#include "documents/FileBase.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

namespace fs = std::filesystem;

// Bounds of an archive that a page sends: entries, and the size of the member list.
constexpr zip_int64_t kMaxEntries = 10000;
constexpr zip_uint64_t kMaxMetadata = 4 << 20;

// Closes the descriptor when the scope ends.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string Corrupt(const std::string& reason) { return "Corrupted File range. " + reason; }

std::string ReadWholeFile(const std::string& path) {
  TFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) throw EPrinter("Cannot open file \"" + path + "\". " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd.fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

TGroupMembers::TGroupMembers(const std::string& groupPath) {
  const fs::path group(groupPath);
  // stem() drops just the last extension: "/a/job.tar.zip" gives "/a/job.tar_files".
  Folder_ = (group.parent_path() / (group.stem().string() + "_files")).string();
  // Never an existing folder: one that is there already was not made by this group.
  if (::mkdir(Folder_.c_str(), 0700) != 0) {
    Folder_.clear();
    throw EPrinter("Could not create the group file folder");
  }
  // The destructor does not run for an object whose constructor throws, so the folder is removed
  // here. The error_code overload keeps a failed removal from replacing the original error.
  try {
    Unpack(groupPath);
    ReadList();
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(Folder_, ignored);
    throw;
  }
}

TGroupMembers::~TGroupMembers() {
  if (Folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(Folder_, ignored);
}

void TGroupMembers::Unpack(const std::string& groupPath) {
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(groupPath.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    // The text is copied into a string because zip_error_fini may free the one it came from.
    const std::string reason = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw EPrinter(Corrupt("The group file is not a readable ZIP archive: " + reason));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count > kMaxEntries) throw EPrinter(Corrupt("The group file has too many entries"));
  TFd root(::open(Folder_.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) throw EPrinter("Could not create the group file folder");
  // Capped before the cast, so a huge value cannot turn into a negative budget.
  std::int64_t budget = static_cast<std::int64_t>(std::min<std::uint64_t>(RoomToUnpack(Folder_), INT64_MAX));
  std::vector<char> buffer(1 << 16);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without a known size is refused, since the budget below is charged by that size.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !st.name ||
        !(st.valid & ZIP_STAT_SIZE))
      throw EPrinter(Corrupt(zip_strerror(archive.get())));
    std::string name = st.name;
    const bool folder = !name.empty() && name.back() == '/';
    if (folder) name.pop_back();
    if (!IsConfinedName(name))
      throw EPrinter(Corrupt("The entry \"" + std::string(st.name) + "\" leaves the group file folder"));
    std::string leaf;
    // The folder entry "a/b/" is asked for as "a/b/.", whose parent is a/b itself, so nothing is
    // left to write for it.
    TFd parent(OpenConfinedParent(root.fd, folder ? name + "/." : name, leaf));
    if (parent.fd < 0)
      throw EPrinter(Corrupt("The entry \"" + name + "\" cannot be unpacked: " + std::strerror(errno)));
    if (folder) continue;
    // The declared sizes bound what is written, so an archive bomb stops before filling the disk.
    budget -= static_cast<std::int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX / 2));
    // The budget is measured once, before extraction: with room for 100 MB, entries of 60 and 50
    // MB leave 40 and then -10, and the second fails before its file is created. Charging at most
    // half of INT64_MAX keeps the subtraction from overflowing.
    if (budget < 0) throw EPrinter(Corrupt("The group file does not fit on the disk"));
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
    TFd out(::openat(parent.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
      throw EPrinter(Corrupt("The entry \"" + name + "\" cannot be unpacked: " + std::strerror(errno)));
    std::unique_ptr<zip_file_t, ZipFileClose> in(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!in) throw EPrinter(Corrupt(zip_strerror(archive.get())));
    zip_uint64_t total = 0;
    while (true) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) throw EPrinter(Corrupt(zip_file_strerror(in.get())));
      if (n == 0) break;
      total += static_cast<zip_uint64_t>(n);
      // Tested before the block is written, so an entry cannot put more on the disk than the
      // budget was charged for.
      if (total > st.size) throw EPrinter(Corrupt("The entry \"" + name + "\" is larger than declared"));
      // write may take part of a block, so the rest is offered again from done.
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw EPrinter("Cannot write \"" + name + "\": " + std::strerror(errno));
        done += w;
      }
    }
  }
}

void TGroupMembers::ReadList() {
  const std::string metadataPath = Folder_ + "/metadata.json";
  struct stat st {};
  if (::lstat(metadataPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EPrinter(Corrupt("Metadata file missing"));
  // The size is checked before the file is read into memory whole.
  if (static_cast<zip_uint64_t>(st.st_size) > kMaxMetadata) throw EPrinter(Corrupt("Metadata corrupt"));
  json list;
  try {
    list = ParsePageJson(ReadWholeFile(metadataPath));
  } catch (const std::exception&) {
    throw EPrinter(Corrupt("Metadata corrupt"));
  }
  if (!list.is_array()) throw EPrinter(Corrupt("Metadata corrupt"));
  // The shape of the whole list is checked first, so a malformed last element is reported as
  // corrupt metadata even when an earlier member is missing too.
  for (const json& element : list)
    if (!element.is_object() || !element.contains("file_name") || !element.contains("file_type") ||
        !element["file_name"].is_string() || !element["file_type"].is_number())
      throw EPrinter(Corrupt("Metadata corrupt"));

  for (const json& element : list) {
    const std::string name = element["file_name"].get<std::string>();
    const std::string path = Folder_ + "/" + name;
    struct stat member {};
    // The name is checked before lstat uses the path built from it. lstat does not follow a final
    // symbolic link, so a link in a member's place fails the regular file test.
    if (!IsConfinedName(name) || ::lstat(path.c_str(), &member) != 0 || !S_ISREG(member.st_mode))
      throw EPrinter("Corrupted file range. " + path + " not found");
    // Compared as a double, so 5.0 is accepted and 5.5 is refused rather than cut to 5; the cast
    // below is then exact.
    const double type = element["file_type"].get<double>();
    if (type != 0 && type != 1 && type != 5 && type != 6 && type != 8)
      throw EPrinter("Invalid File Range. File " + path + " not supported");
    // Members keep the order of the list, and a name listed twice gives two members with the same
    // path.
    Members_.push_back({name, path, static_cast<std::int32_t>(type)});
  }
}

}  // namespace velm
