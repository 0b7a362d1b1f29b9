/*
 * Turns the entries of a job's file list into settings objects, finds and reads the files' bytes,
 * and drives the printing of a file in one or two passes. A settings object gets its kind from the
 * entry's number or the file's extension, and later makes its file object through a factory looked
 * up by that kind. PrintPass then checks the page range, has PageList pick the pages and hands
 * them to the kind's own PrintPages. The factories have to be registered before CreateFile is
 * called, and the registry has no lock. The job ids of a pass gather in the file object until the
 * pass returns them.
 */
#include "documents/FileBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

// Kind -> factory. Filled at start-up; read-only while jobs print.
std::map<TFileKind, TFileFactory>& Registry() {
  // A local static is built on first use, so a registration that runs during static initialisation
  // finds the map ready whatever the order of the source files.
  static std::map<TFileKind, TFileFactory> registry;
  return registry;
}

// The kind's name in messages (the kind table, below).
const char* KindName(TFileKind kind);

std::string RemoveSpaces(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// Empty parts are kept: "1,,3" gives "1", "" and "3", and an empty text gives one empty part. The
// range check relies on this to refuse a stray separator.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// The whole text must be a number that fits 64 bits: "12a", "+1" and an overflowing number fail,
// while "-1" parses. value may be changed even when the answer is false ("12a" leaves 12).
bool ParseInt(const std::string& text, std::int64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string TJobFileInfo::GetPassword() const { return SupportsPassword() ? DecryptedPassword : std::string(); }

// A kind without page-list settings has no manual duplex flag to ask, so it counts as one pass.
bool TJobFileInfo::TwoPasses() const {
  const auto* duplexable = dynamic_cast<const TJobFileInfoDuplexable*>(this);
  return duplexable && duplexable->ManualDuplex;
}

std::unique_ptr<TFileBase> TJobFileInfo::CreateFile(TPrinter& device) {
  auto it = Registry().find(Kind());
  // An empty function in the registry counts as no factory, as in IsFileKindRegistered; calling it
  // would throw std::bad_function_call instead of this message.
  if (it == Registry().end() || !it->second)
    throw EPrinter(FileName + ": printing " + KindName(Kind()) + " files is not available");
  return it->second(*this, device);
}

int OpenFileData(const TJobFileInfo& info, std::uint64_t& offset, std::uint64_t& size) {
  if (info.DataFd >= 0) {
    // The caller closes what it gets, so it gets a duplicate and DataFd stays open for its owner.
    // The duplicate shares its file position with DataFd, which is why ReadFileData reads with
    // pread.
    const int fd = ::fcntl(info.DataFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw EPrinter("Cannot open file \"" + info.FileName + "\". " + std::strerror(errno));
    struct stat st {};
    ::fstat(fd, &st);
    offset = 0;
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
  }
  const std::string path = info.DataPath.empty() ? info.FullPath() : info.DataPath;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EPrinter("Cannot open file \"" + path + "\". " + std::strerror(errno));
  if (!info.DataPath.empty()) {
    // The range goes out as given, without a look at the file's length; ReadFileData finds out
    // about a shorter file when a read returns nothing.
    offset = info.DataOffset;
    size = info.DataSize;
    return fd;
  }
  struct stat st {};
  ::fstat(fd, &st);
  offset = 0;
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

std::string ReadFileData(const TJobFileInfo& info) {
  std::uint64_t offset = 0, size = 0;
  const int fd = OpenFileData(info, offset, size);
  std::string data;
  try {
    // A size too large for memory throws here, and the descriptor has to be closed before the
    // error goes on as EPrinter.
    data.resize(size);
  } catch (const std::exception&) {
    ::close(fd);
    throw EPrinter("Cannot read file \"" + info.FileName + "\". Not enough memory");
  }
  std::uint64_t done = 0;
  while (done < size) {
    // pread may return less than asked, so each turn continues where the last one ended: with
    // offset 100 and size 50, a first read of 20 bytes is followed by one of 30 bytes at 120.
    const ssize_t n = ::pread(fd, data.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is taken before close, which may overwrite errno. A result of 0 is the end of
      // the file before size bytes were read.
      const std::string reason = n < 0 ? std::strerror(errno) : "The file is shorter than expected";
      ::close(fd);
      throw EPrinter("Cannot read file \"" + info.FileName + "\". " + reason);
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return data;
}

std::uint64_t RoomToUnpack(const std::string& folder) {
  struct statvfs st {};
  // When the disk cannot be asked, the room counts as unlimited, so a failed query does not block
  // the job.
  if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  std::int32_t floorMB = TConfigManager::ReadInteger("MinFreeDiskSpaceMB", kDefaultUnpackKeepFreeMB);
  if (floorMB < 0) floorMB = kDefaultUnpackKeepFreeMB;
  const std::uint64_t keep = std::uint64_t(floorMB) << 20;
  // The comparison keeps the unsigned subtraction from wrapping: 1000 MiB free with a floor of 256
  // leaves 744 MiB, and 200 MiB free leaves 0. A floor set to 0 keeps nothing back; a negative one
  // was replaced by the default above.
  return free > keep ? free - keep : 0;
}

std::string TextFileTooLarge(const std::string& fileName) {
  return fileName + ": the text file is too large (at most " + std::to_string(kMaxTextFileBytes >> 20) + " MB)";
}

bool IsFileKindRegistered(TFileKind kind) {
  auto it = Registry().find(kind);
  return it != Registry().end() && it->second;
}

void RegisterFileKind(TFileKind kind, TFileFactory factory) { Registry()[kind] = std::move(factory); }

// The full path is put together once, here, so Folder and FileName must be set before the file
// object is made. The settings are held by reference and must outlive it.
TFileBase::TFileBase(TJobFileInfo& info, TPrinter& device)
    : FileInfo(info), FileName(info.FullPath()), Device(device) {}

std::uint32_t TFileBase::Print() {
  std::vector<std::string> pages;
  const std::int32_t count = GetPageCount();
  for (std::int32_t i = 1; i <= count; ++i) pages.push_back(std::to_string(i));
  return PrintPages(pages);
}

std::uint32_t TFileBase::PrintInDocument(const std::function<void(int& rendered)>& drawPages,
                                         const std::function<void()>& afterEnd) {
  // A document that is already open belongs to whoever began it: this call then neither ends nor
  // aborts it, on success or failure, does not run afterEnd, and answers 0.
  const bool began = !Device.Printing();
  if (began) Device.BeginDoc();
  int rendered = 0;
  // rendered is captured by reference, so the choice between EndDoc and Abort sees the count as
  // drawPages left it, even when drawPages threw. Pages counted before a failure therefore still
  // go out through EndDoc.
  auto finish = [&]() -> std::uint32_t {
    std::int32_t jobId = 0;
    if (rendered > 0)
      jobId = Device.EndDoc();
    else
      Device.Abort();
    if (afterEnd) afterEnd();
    return static_cast<std::uint32_t>(jobId);
  };
  try {
    drawPages(rendered);
  } catch (...) {
    if (began) {
      try {
        finish();
      } catch (const std::exception&) {
        // The page's error is the one worth reporting.
      }
    }
    // The inner handler has finished by now, so this rethrows the error of drawPages and not one
    // from finish.
    throw;
  }
  return began ? finish() : 0;
}

std::vector<std::uint32_t> TFileBase::PrintPass(int pass) {
  // Ids noted by NoteJob while the pass prints come first and the id returned by Print or
  // PrintPages is added last. The list is moved out at the end, and clearing it here gives the
  // next pass a known empty start.
  Jobs_.clear();
  auto* duplexable = dynamic_cast<TJobFileInfoDuplexable*>(&FileInfo);
  if (!duplexable) {
    if (pass == 1) NoteJob(Print());
    return std::move(Jobs_);
  }
  // The full range is written back into the settings, so a second pass works from the same text. A
  // given range can be checked only now, because the page count comes from the file object.
  if (duplexable->Range.empty())
    duplexable->Range = "1-" + std::to_string(GetPageCount());
  else if (!IsValidPageRange(duplexable->Range, GetPageCount()))
    throw EPrinter(FileInfo.FileName + ": Invalid Page Range");
  const auto& s = *duplexable;
  // Without manual duplex, pass 1 prints the whole list and pass 2 returns an empty answer.
  if (pass == 1 || s.ManualDuplex) NoteJob(PrintPages(PageList(s.Range, s.ManualDuplex, s.Reverse, pass == 1)));
  return std::move(Jobs_);
}

std::vector<std::uint32_t> TFileBase::DoPrint() {
  std::vector<std::uint32_t> jobs = PrintPass(1);
  if (FileInfo.TwoPasses())
    for (std::uint32_t id : PrintPass(2)) jobs.push_back(id);
  return jobs;
}

// With 10 pages, "1-3, 7" is valid, while "5-2", "8-12" and "1-2-3" are not. "-3" splits into an
// empty text and "3", and the empty bound fails to parse.
bool IsValidPageRange(const std::string& range, std::int32_t pageCount) {
  const std::string text = RemoveSpaces(range);
  if (text.empty()) return true;
  for (const std::string& part : Split(text, ',')) {
    const auto bounds = Split(part, '-');
    std::int64_t a = 0, b = 0;
    if (bounds.size() == 1) {
      if (!ParseInt(bounds[0], a) || a < 0 || a > pageCount) return false;
    } else if (bounds.size() == 2) {
      if (!ParseInt(bounds[0], a) || !ParseInt(bounds[1], b) || a < 0 || a > b || b > pageCount) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Order and duplicates stay as written: "3,1-2,1" gives 3, 1, 2, 1. The range must have passed
// IsValidPageRange, since a bound that does not parse is skipped here without an error and nothing
// else limits how many pages "a-b" adds.
std::vector<std::string> PageList(const std::string& range, bool manualDuplex, bool reverse, bool firstPass) {
  std::vector<std::string> list;
  const std::string text = RemoveSpaces(range);
  if (!text.empty())
    for (const std::string& part : Split(text, ',')) {
      const auto bounds = Split(part, '-');
      std::int64_t a = 0, b = 0;
      if (bounds.size() != 2) {
        list.push_back(Trim(part));
      } else if (ParseInt(bounds[0], a) && ParseInt(bounds[1], b)) {
        for (std::int64_t i = a; i <= b; ++i) list.push_back(std::to_string(i));
      }
    }
  if (reverse) std::reverse(list.begin(), list.end());
  if (!manualDuplex) return list;
  std::vector<std::string> pass;
  // Entries are chosen by their place in the list, not by page number: "2,5,9" gives 5 in the
  // first pass, then 2 and 9. For "1-5" the first pass is 4, 2 and the second 1, 3, 5; with
  // reverse they are 2, 4 and 5, 3, 1. A single page leaves the first pass empty.
  for (std::size_t i = firstPass ? 1 : 0; i < list.size(); i += 2) pass.push_back(list[i]);
  if (firstPass) std::reverse(pass.begin(), pass.end());
  return pass;
}

TFileKind FileKindByName(const std::string& name) {
  // What follows the last dot decides, in lower case: "a.b.PNG" is a picture. A name without a dot
  // matches neither table and is generic, and so is "x.pdf", as PDF and text files get their own
  // kinds through "file_type" alone.
  const auto dot = name.find_last_of('.');
  const std::string ext = dot == std::string::npos ? "" : LowerAscii(name.substr(dot + 1));
  // The extensions of the picture formats that the image library reads (its own list of readers).
  static const char* const kPictures[] = {
      "bmp", "ico", "jpg", "jif", "jpeg", "jpe", "jng", "koa", "iff", "lbm", "mng", "pbm", "pcd", "pcx", "pgm",
      "png", "ppm", "ras", "tga", "targa", "tif", "tiff", "wap", "wbmp", "wbm", "psd", "psb", "cut", "xbm",
      "xpm", "dds", "gif", "hdr", "sgi", "rgb", "rgba", "bw", "exr", "j2k", "j2c", "jp2", "pfm", "pct", "pict",
      "pic", "3fr", "arw", "bay", "bmq", "cap", "cine", "cr2", "crw", "cs1", "dc2", "dcr", "drf", "dsc", "dng",
      "erf", "fff", "ia", "iiq", "k25", "kc2", "kdc", "mdc", "mef", "mos", "mrw", "nef", "nrw", "orf", "pef",
      "ptx", "pxn", "qtk", "raf", "raw", "rdc", "rw2", "rwl", "rwz", "sr2", "srf", "srw", "sti", "x3f", "webp",
      "jxr", "wdp", "hdp"};
  for (const char* picture : kPictures)
    if (ext == picture) return TFileKind::Image;
  static const char* const kOffice[] = {"doc", "docx", "rtf", "xls", "xlsx", "ppt", "pps", "pptx", "odt"};
  for (const char* office : kOffice)
    if (ext == office) return TFileKind::DocumentGeneric;
  return TFileKind::Generic;
}

namespace {

// A JSON number as an integer ("copies": 2.0 counts as 2); def for another type.
std::int64_t Number(const json& o, const char* key, std::int64_t def) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return def;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Written as a negated test so that NaN fails it too; converting a double outside the
    // integer's range would be undefined. The fraction is cut off, so 2.9 counts as 2.
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return def;
    return static_cast<std::int64_t>(d);
  }
  // The JSON parser stores integers without a minus sign as unsigned, so from parsed text just the
  // negative ones reach the last return. They come back unchanged, and callers that need a lower
  // bound check it themselves.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > 2147483647u ? def : static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

void ReadDuplexable(TJobFileInfoDuplexable& f, const json& o) {
  // The range is stored unchecked, as the page count is not known before the file is opened;
  // PrintPass checks it.
  f.Range = JsonString(o, "range");
  f.ManualDuplex = JsonBool(o, "manual_duplex");
  f.DuplexMessage = JsonString(o, "duplex_message");
  f.Reverse = JsonBool(o, "reverse");
}

// A number of the entry from 0 to max (0 when the entry has none); what names it in the error otherwise.
std::int32_t NumberUpTo(const json& o, const char* key, std::int64_t max, const char* what) {
  const std::int64_t value = Number(o, key, 0);
  if (value < 0 || value > max) throw EPrinter(std::string("FileInfo invalid. ") + what + " out of range");
  return static_cast<std::int32_t>(value);
}

template <class T>
std::unique_ptr<TJobFileInfo> Plain(const json&) {
  return std::make_unique<T>();
}

// A row of the kind table: the kind (its "file_type" number), its name in messages, its settings reader.
struct TKindRow {
  // Kind is what FindKind compares. Read is a plain function pointer, which lets the whole table
  // be a compile-time constant.
  TFileKind Kind;
  const char* Name;
  std::unique_ptr<TJobFileInfo> (*Read)(const json& entry);
};
template <class T>
constexpr TKindRow Row(const char* name) {
  // Kind and reader both come from the class, so a row cannot pair one kind with another's reader.
  // A new kind needs a kKind and a static Read to be listed.
  return {T::kKind, name, &T::Read};
}

// Every kind of job file, one line each.
constexpr TKindRow kKinds[] = {
    Row<TJobFileImageInfo>("image"),
    Row<TJobFileDocumentGenericInfo>("office document"),
    Row<TJobFileDOCInfo>("word-processor document"),
    Row<TJobFileXLSInfo>("spreadsheet"),
    Row<TJobFilePDFInfo>("PDF"),
    Row<TJobFileTXTInfo>("text"),
    Row<TJobFileGroupInfo>("file group"),
    Row<TJobFileTIFInfo>("TIFF"),
    Row<TJobFileRAW>("raw data"),
    Row<TJobFileGenericInfo>("generic file"),
};

const TKindRow* FindKind(TFileKind kind) {
  for (const TKindRow& row : kKinds)
    if (row.Kind == kind) return &row;
  return nullptr;
}

const char* KindName(TFileKind kind) {
  const TKindRow* row = FindKind(kind);
  return row ? row->Name : "unknown";
}

std::unique_ptr<TJobFileInfo> MakeInfo(const json& o) {
  // A missing number becomes 1, which no kind uses, so the name decides. It also decides for 50,
  // which has no row, and for 100, which the bound below stops: an entry cannot ask for raw data
  // by number. A 5 is a PDF whatever the file is called.
  const std::int64_t type = Number(o, "file_type", 1);
  // Raw data and generic files have no "file_type" number of their own.
  if (type >= 0 && type < static_cast<std::int64_t>(TFileKind::Raw))
    if (const TKindRow* row = FindKind(static_cast<TFileKind>(type))) return row->Read(o);
  // By the name alone: the file is not unpacked yet, and a name from the page must not make the agent open
  // whatever that name means relative to its working directory.
  return FindKind(FileKindByName(JsonString(o, "file_name")))->Read(o);
}

}  // namespace

// The kinds read through Plain have no settings of their own; ParseJobFileInfos fills the fields
// that all kinds share.
std::unique_ptr<TJobFileInfo> TJobFileRAW::Read(const json& o) { return Plain<TJobFileRAW>(o); }
std::unique_ptr<TJobFileInfo> TJobFileImageInfo::Read(const json& o) { return Plain<TJobFileImageInfo>(o); }
std::unique_ptr<TJobFileInfo> TJobFileDocumentGenericInfo::Read(const json& o) {
  return Plain<TJobFileDocumentGenericInfo>(o);
}
std::unique_ptr<TJobFileInfo> TJobFileGenericInfo::Read(const json& o) { return Plain<TJobFileGenericInfo>(o); }

std::unique_ptr<TJobFileInfo> TJobFileDOCInfo::Read(const json& o) {
  auto f = std::make_unique<TJobFileDOCInfo>();
  ReadDuplexable(*f, o);
  // This is the text as the entry has it. GetPassword answers from DecryptedPassword, which is set
  // separately.
  f->Password = JsonString(o, "password");
  return f;
}

std::unique_ptr<TJobFileInfo> TJobFileXLSInfo::Read(const json& o) {
  auto f = std::make_unique<TJobFileXLSInfo>();
  f->FromPage = static_cast<std::int32_t>(Number(o, "from_page", 0));
  f->ToPage = static_cast<std::int32_t>(Number(o, "to_page", 0));
  f->Password = JsonString(o, "password");
  return f;
}

std::unique_ptr<TJobFileInfo> TJobFilePDFInfo::Read(const json& o) {
  auto f = std::make_unique<TJobFilePDFInfo>();
  f->Grayscale = JsonBool(o, "grayscale");
  f->Annotations = JsonBool(o, "annotations");
  f->AutoRotate = JsonBool(o, "auto_rotate");
  f->AutoCenter = JsonBool(o, "auto_center");
  ReadDuplexable(*f, o);
  f->Password = JsonString(o, "password");
  // The bound is checked on the wide number before it is narrowed to 8 bits; otherwise 256 would
  // turn into 0 and pass.
  f->Rotation = static_cast<std::uint8_t>(NumberUpTo(o, "rotation", 3, "PageRotation"));
  f->Sizing = NumberUpTo(o, "sizing", 1, "Sizing");
  return f;
}

std::unique_ptr<TJobFileInfo> TJobFileTXTInfo::Read(const json& o) {
  auto f = std::make_unique<TJobFileTXTInfo>();
  f->FontName = JsonString(o, "font_name");
  // The defaults here repeat the member initialisers in the header. Reading assigns these fields
  // in every case, so a changed default has to be changed in both places.
  f->Color = JsonString(o, "color", "#000000");
  // A font size loses its fraction (10.5 becomes 10), whereas the margins are kept as doubles.
  f->FontSize = static_cast<std::int32_t>(Number(o, "font_size", 10));
  f->MarginLeft = JsonNumber(o, "margin_left", 0.5);
  f->MarginTop = JsonNumber(o, "margin_top", 0.5);
  f->MarginRight = JsonNumber(o, "margin_right", 0.5);
  f->MarginBottom = JsonNumber(o, "margin_bottom", 0.5);
  ReadDuplexable(*f, o);
  f->Bold = JsonBool(o, "bold");
  f->Italic = JsonBool(o, "italic");
  f->Underline = JsonBool(o, "underline");
  f->Strikethrough = JsonBool(o, "strikethrough");
  f->Alignment = NumberUpTo(o, "alignment", 4, "Alignment");
  f->Orientation = NumberUpTo(o, "orientation", 3, "Orientation");
  return f;
}

std::unique_ptr<TJobFileInfo> TJobFileGroupInfo::Read(const json& o) {
  // Members stays empty: it holds open descriptors, which an entry cannot supply.
  auto f = std::make_unique<TJobFileGroupInfo>();
  ReadDuplexable(*f, o);
  return f;
}

std::unique_ptr<TJobFileInfo> TJobFileTIFInfo::Read(const json& o) {
  auto f = std::make_unique<TJobFileTIFInfo>();
  ReadDuplexable(*f, o);
  f->Grayscale = JsonBool(o, "grayscale");
  f->AutoRotate = JsonBool(o, "auto_rotate");
  f->AutoCenter = JsonBool(o, "auto_center");
  f->Rotation = static_cast<std::uint8_t>(NumberUpTo(o, "rotation", 3, "PageRotation"));
  f->Sizing = NumberUpTo(o, "sizing", 1, "Sizing");
  return f;
}

std::vector<std::unique_ptr<TJobFileInfo>> ParseJobFileInfos(const json& list) {
  std::vector<std::unique_ptr<TJobFileInfo>> out;
  for (const json& entry : list) {
    // An entry that is not an object is treated as an empty one, so it fails with the file_name
    // message below rather than with a JSON type error.
    const json o = entry.is_object() ? entry : json::object();
    if (!JsonHas(o, "file_name", json::value_t::string))
      throw EPrinter("FileInfo invalid. Must have file_name property");
    // The default of 0 makes a missing or non-numeric count fail the check below, as do 0.5, which
    // is cut to 0, and a count above 2147483647. One bad entry fails the whole list.
    const std::int64_t copies = Number(o, "copies", 0);
    if (copies < 1) throw EPrinter("FileInfo invalid. Must have copies property and must be greater than 0");
    std::unique_ptr<TJobFileInfo> info = MakeInfo(o);
    // The shared fields are set after the kind's reader has run, so a reader has to take what it
    // needs from the entry, not from these fields.
    info->FileName = JsonString(o, "file_name");
    info->Entry = o;
    info->Copies = static_cast<std::int32_t>(copies);
    info->FileContentType = static_cast<std::int32_t>(Number(o, "file_content_type", -1));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace velm
