/*
 * Unpacks a ZIP archive into a folder beside it and prints the listed files as one document. The
 * constructor runs Unpack() and then MakeMembers(), which reads metadata.json from the unpacked
 * files and fills MemberInfos and Members in step, so one index serves both. PrintPages() turns
 * each group page number into a member and that member's own page, passes the pages through the
 * member's settings and lets it print on the shared Device. The folder lasts as long as the group
 * object.
 */
#include "printing/FileGroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "common/ConfinedPath.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

namespace fs = std::filesystem;

// Bounds of an archive that a page sends: entries, and the size of the member list.
constexpr zip_int64_t kMaxEntries = 10000;
// 4 << 20 is 4194304 bytes; MakeMembers() compares the file size with it before reading the list
// into memory.
constexpr zip_uint64_t kMaxMetadata = 4 << 20;

// Closes the descriptor when the scope ends.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

// Discarding frees the archive without writing anything back, which suits one opened with
// ZIP_RDONLY.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string Corrupt(const std::string& reason) { return "Corrupted File range. " + reason; }

// Counts the blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes
// give 4096000. When the query fails the result is INT64_MAX, so free space then sets no practical
// limit.
std::int64_t FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return INT64_MAX;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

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

TFileGroup::TFileGroup(TJobFileInfo& info, TPrinter& device) : TFileBase(info, device) {
  const fs::path group(FileName);
  MemberFolder = (group.parent_path() / (group.stem().string() + "_files")).string();
  // Never an existing folder: one that is there already was not made by this group.
  if (::mkdir(MemberFolder.c_str(), 0700) != 0) {
    MemberFolder.clear();
    throw EPrinter("Could not create the group file folder");
  }
  // The destructor does not run for an object whose constructor throws, so the folder is removed
  // here. Members go first, so that the file objects are gone before their files.
  try {
    Unpack();
    MakeMembers();
  } catch (...) {
    Members.clear();
    std::error_code ignored;
    fs::remove_all(MemberFolder, ignored);
    throw;
  }
}

TFileGroup::~TFileGroup() {
  Members.clear();
  if (MemberFolder.empty()) return;
  std::error_code ignored;
  fs::remove_all(MemberFolder, ignored);
}

void TFileGroup::Unpack() {
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(FileName.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    const std::string reason = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw EPrinter(Corrupt("The group file is not a readable ZIP archive: " + reason));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count > kMaxEntries) throw EPrinter(Corrupt("The group file has too many entries"));
  // Entries are opened relative to this descriptor rather than by full path, so the folder they
  // land in stays the one opened here.
  TFd root(::open(MemberFolder.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) throw EPrinter("Could not create the group file folder");
  std::int64_t budget = FreeSpace(MemberFolder);
  std::vector<char> buffer(1 << 16);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without a stated size is refused, because both the disk budget and the overrun
    // check below depend on that size.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !st.name ||
        !(st.valid & ZIP_STAT_SIZE))
      throw EPrinter(Corrupt(zip_strerror(archive.get())));
    std::string name = st.name;
    const bool folder = !name.empty() && name.back() == '/';
    if (folder) name.pop_back();
    if (!IsConfinedName(name))
      throw EPrinter(Corrupt("The entry \"" + std::string(st.name) + "\" leaves the group file folder"));
    std::string leaf;
    // For a folder the added "/." makes the folder itself the parent to open: "pages/" becomes
    // "pages/.". No file is written for it.
    TFd parent(OpenConfinedParent(root.fd, folder ? name + "/." : name, leaf));
    if (parent.fd < 0)
      throw EPrinter(Corrupt("The entry \"" + name + "\" cannot be unpacked: " + std::strerror(errno)));
    if (folder) continue;
    // The declared sizes bound what is written, so an archive bomb stops before filling the disk.
    budget -= static_cast<std::int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX / 2));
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
      // Checked before the block is written, so bytes beyond the declared size do not reach the
      // disk.
      if (total > st.size) throw EPrinter(Corrupt("The entry \"" + name + "\" is larger than declared"));
      // A write may take only part of the block: if 40000 of 65536 bytes are taken, the next turn
      // writes the remaining 25536. An interrupted write is simply repeated.
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw EPrinter("Cannot write \"" + name + "\": " + std::strerror(errno));
        done += w;
      }
    }
  }
}

// Works in two passes: the shape of the whole list is checked first, so a malformed element fails
// before any member object is made.
void TFileGroup::MakeMembers() {
  const std::string metadataPath = MemberFolder + "/metadata.json";
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link named metadata.json does not count as a
  // regular file.
  if (::lstat(metadataPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EPrinter(Corrupt("Metadata file missing"));
  if (static_cast<zip_uint64_t>(st.st_size) > kMaxMetadata) throw EPrinter(Corrupt("Metadata corrupt"));
  json list;
  try {
    list = ParsePageJson(ReadWholeFile(metadataPath));
  } catch (const std::exception&) {
    throw EPrinter(Corrupt("Metadata corrupt"));
  }
  if (!list.is_array()) throw EPrinter(Corrupt("Metadata corrupt"));
  for (const json& element : list)
    if (!element.is_object() || !element.contains("file_name") || !element.contains("file_type") ||
        !element["file_name"].is_string() || !element["file_type"].is_number())
      throw EPrinter(Corrupt("Metadata corrupt"));

  for (const json& element : list) {
    const std::string name = element["file_name"].get<std::string>();
    const std::string path = MemberFolder + "/" + name;
    struct stat member {};
    // The name is checked first; a name that could lead out of the folder is never looked up on
    // the disk.
    if (!IsConfinedName(name) || ::lstat(path.c_str(), &member) != 0 || !S_ISREG(member.st_mode))
      throw EPrinter("Corrupted file range. " + path + " not found");
    // Read as a double so that 1 and 1.0 mean the same kind, while 1.5 matches no branch and is
    // refused as unsupported.
    const double type = element["file_type"].get<double>();
    std::unique_ptr<TJobFileInfo> settings;
    if (type == 0) {
      settings = std::make_unique<TJobFileImageInfo>();
    } else if (type == 1) {
      // Anything the image library cannot read is left out of the group.
      if (ChooseFileKind(path) != TFileKind::Image) continue;
      settings = std::make_unique<TJobFileImageInfo>();
    } else if (type == 5) {
      settings = std::make_unique<TJobFilePDFInfo>();
    } else if (type == 6) {
      // The zero values: the device's font and size, no margins, black.
      auto text = std::make_unique<TJobFileTXTInfo>();
      text->FontSize = 0;
      text->Color.clear();
      text->MarginLeft = text->MarginTop = text->MarginRight = text->MarginBottom = 0;
      settings = std::move(text);
    } else if (type == 8) {
      settings = std::make_unique<TJobFileTIFInfo>();
    } else {
      throw EPrinter("Invalid File Range. File " + path + " not supported");
    }
    settings->Folder = MemberFolder + "/";
    settings->FileName = name;
    settings->Copies = 1;
    TJobFileInfo& ref = *settings;
    // The settings are stored before the file object is made, since that object refers to them.
    // Moving the pointer leaves the settings at the same address, so ref stays valid.
    MemberInfos.push_back(std::move(settings));
    Members.push_back(ref.CreateFile(Device));
  }
}

std::int32_t TFileGroup::GetPageCount() {
  // Zero doubles as "not computed yet"; a group whose members have no pages is therefore summed
  // again on each call.
  if (PageCountCache == 0)
    for (const auto& member : Members) PageCountCache += member->GetPageCount();
  return PageCountCache;
}

std::uint32_t TFileGroup::PrintPages(const std::vector<std::string>& pages) {
  // Where each group page is: the member and its own page number.
  struct TPlace {
    std::size_t member;
    std::int32_t page;
  };
  // All entries are resolved before BeginDoc(), so a bad page number fails without a document
  // having been begun here.
  std::vector<TPlace> places;
  const std::int32_t total = GetPageCount();
  for (const std::string& entry : pages) {
    std::int32_t n = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
    if (ec != std::errc() || end != entry.data() + entry.size())
      throw EPrinter("'" + entry + "' is not a valid integer value");
    if (n < 1 || n > total) throw EPrinter(FileInfo.FileName + ": Invalid Page Range");
    // With members of 3 and 5 pages, group page 7 becomes page 4 of the second member. The check
    // against total guarantees that the loop stops inside the list, and members without pages are
    // passed over.
    std::size_t member = 0;
    while (n > Members[member]->GetPageCount()) n -= Members[member++]->GetPageCount();
    places.push_back({member, n});
  }

  const bool began = !Device.Printing();
  if (began) Device.BeginDoc();
  try {
    for (std::size_t i = 0; i < places.size();) {
      // One run: the consecutive entries on the same member.
      std::size_t j = i;
      // For pages 2, 3 and 4 with a first member of 3 pages, the runs are "2,3" on the first
      // member and "1" on the second, with one new page between them.
      std::string run;
      for (; j < places.size() && places[j].member == places[i].member; ++j)
        run += (run.empty() ? "" : ",") + std::to_string(places[j].page);
      TJobFileInfo& settings = *MemberInfos[places[i].member];
      if (auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(&settings)) duplexable->Range = run;
      Members[places[i].member]->DoPrint();
      i = j;
      if (i < places.size()) Device.NewPage();
    }
  } catch (...) {
    // Only a document begun by this call is aborted; one that the caller began is left for the
    // caller to end.
    if (began) {
      try {
        Device.Abort();
      } catch (const std::exception&) {
        // The member's error is the one worth reporting.
      }
    }
    throw;
  }
  return began ? static_cast<std::uint32_t>(Device.EndDoc()) : 0;
}

void RegisterGroupKind() {
  RegisterFileKind(TFileKind::Group, [](TJobFileInfo& info, TPrinter& device) {
    return std::make_unique<TFileGroup>(info, device);
  });
}

}  // namespace velm
