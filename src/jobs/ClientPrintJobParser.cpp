/*
 * Turns one job payload into a printer target, a private folder and a list of files, then fills
 * the folder one file at a time. The constructor reads the printer descriptor from the payload's
 * tail, creates the folder and looks at the first data bytes. A ZIP archive is opened and its
 * metadata.json unpacked to build the list; anything else becomes a single raw entry pointing into
 * the spooled message. ExtractFile later reuses the open archive and the folder through Unpack,
 * and through Download for URL descriptors. SetNetworkAccess has to come before ExtractFile for
 * the page's origin and allow list to count in downloads.
 */
#include "jobs/ClientPrintJobParser.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "net/HarHTTP.h"

namespace velm {

namespace {

// Closes a descriptor when the scope ends.
class TFd {
 public:
  // Takes a negative descriptor too, so the result of open can be wrapped first and tested
  // afterwards.
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close (a full disk shows up here on some file systems).
  bool Close() {
    // The member is cleared before the close, so the destructor cannot close the number again
    // after the system has given it to another file.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A write may take only part of the data, so the loop moves on by what was accepted. An
// interrupted call is repeated, while a result of 0 counts as a failure and cannot keep the loop
// spinning.
void WriteAll(int fd, const char* data, std::size_t size, const std::string& name) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Cannot write \"" + name + "\": " + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// An output stream buffer that writes to a descriptor (the download's destination), at most Limit bytes.
// It never throws (libcurl's callback is C): a refused or failed write makes the stream bad, which stops the
// transfer, and the reason stays here for the error that reaches the page.
class TFdBuf : public std::streambuf {
 public:
  // No put area is set up, so bytes go straight to the descriptor and nothing waits for a flush
  // when the file is closed. The descriptor stays owned by the caller.
  TFdBuf(int fd, std::string name, std::uint64_t limit) : fd_(fd), name_(std::move(name)), limit_(limit) {}

  bool Exceeded() const { return exceeded_; }
  // The write error, empty when none.
  const std::string& Error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The first refusal is final: a later, smaller chunk must not be written after a gap.
    if (exceeded_ || !error_.empty()) return 0;
    // Subtracting cannot wrap, because written_ never passes limit_. With a limit of 100 and 90
    // written, 10 more bytes go through, while 11 are refused whole.
    if (static_cast<std::uint64_t>(n) > limit_ - written_) {
      exceeded_ = true;
      return 0;
    }
    try {
      WriteAll(fd_, s, static_cast<std::size_t>(n), name_);
    } catch (const std::exception& e) {
      error_ = e.what();
      return 0;
    }
    written_ += static_cast<std::uint64_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    // An eof argument carries no character to write, so success is answered with a value that is
    // not eof.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_;
  std::string name_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  bool exceeded_ = false;
  std::string error_;
};


}  // namespace

// Discarding closes the archive without trying to write any change back to its source.
void TClientPrintJobParser::ZipCloser::operator()(zip* archive) const { zip_discard(archive); }

TClientPrintJobParser::TClientPrintJobParser(THarFileStream payload, const std::filesystem::path& tempBase) {
  std::uint8_t head[4] = {};
  const std::size_t got = payload.ReadAt(0, head, 4);
  DataLength = static_cast<std::int32_t>(static_cast<std::uint32_t>(head[0]) | head[1] << 8 | head[2] << 16 |
                                         static_cast<std::uint32_t>(head[3]) << 24);
  // The payload size taken as a signed 32-bit value, as the descriptor's length is computed from it.
  const std::uint64_t size = payload.Size();
  // The sign test comes before the cast to unsigned. A payload of 20 bytes allows a DataLength of
  // at most 16, and that maximum leaves no descriptor, which is refused further down.
  if (got < 4 || DataLength < 0 || static_cast<std::uint64_t>(DataLength) + 4 > size)
    throw std::runtime_error("Invalid ClientPrintJob: The data indexes are not consistent");

  const std::uint64_t jsonStart = 4 + static_cast<std::uint64_t>(DataLength);
  // The descriptor is a small object: a page cannot make the agent read a huge text into memory.
  constexpr std::uint64_t kMaxDescriptor = 1 << 20;
  // The subtraction cannot go below zero after the check above, and the limit is applied before
  // the string is allocated.
  if (size - jsonStart > kMaxDescriptor)
    throw std::runtime_error("Invalid ClientPrintJob: the printer descriptor is too long");
  std::string text(static_cast<std::size_t>(size - jsonStart), '\0');
  text.resize(payload.ReadAt(jsonStart, text.data(), text.size()));
  if (text.empty()) throw std::runtime_error("Invalid ClientPrintJob: the printer descriptor is missing");
  try {
    PrinterInfo_ = ParsePageJson(text);
  } catch (const EJsonInvalid& e) {
    throw std::runtime_error(
        std::string("Invalid ClientPrintJob: the printer descriptor is not valid JSON: ") + e.what());
  }
  // An unknown printer type or bad printer settings throw here, before a job folder exists.
  Printer_ = TClientPrintPrinterParser::Create(PrinterInfo_);
  // The window leaves out the length field and the descriptor, so offset 0 is the first data byte.
  DataStream = payload.Window(4, jsonStart);

  // If a later step throws, the class destructor does not run, but members already built are
  // destroyed; holding the folder in a member is what gets it removed.
  Folder_ = std::make_unique<TJobFolder>(tempBase);
  std::string hex;
  for (char c : NewGuidText())
    if (c != '{' && c != '}' && c != '-') hex += c;
  RawFileName = "raw" + hex;

  std::uint8_t magic[4] = {};
  const std::size_t n = DataStream.ReadAt(0, magic, 4);
  // These four bytes are the signature of a ZIP local file header. Data shorter than four bytes,
  // or an archive without entries, which begins differently, is taken as raw.
  ContainerKind_ =
      (n == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 3 && magic[3] == 4) ? kZip : kRaw;

  if (ContainerKind_ == kZip) {
    OpenZip();
    // Going through Unpack applies the metadata size limit before the text is loaded into memory
    // below.
    Unpack("metadata.json");
    const std::string path = JobFolder() + "/metadata.json";
    std::string metadata;
    {
      // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
      // descriptor from programs started meanwhile.
      TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) throw std::runtime_error("Invalid ClientPrintJob: Invalid ZIP file");
      char buffer[65536];
      ssize_t r;
      while ((r = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        metadata.append(buffer, static_cast<std::size_t>(r));
    }
    json list;
    try {
      list = ParsePageJson(metadata);
    } catch (const EJsonInvalid& e) {
      throw std::runtime_error(std::string("Invalid ClientPrintJob: metadata.json is not valid JSON: ") +
                               e.what());
    }
    if (!list.is_array()) throw std::runtime_error("Invalid ClientPrintJob: Invalid ZIP file");
    Files_ = ParseJobFileInfos(list);
    // Names become paths under the job folder later on, so the whole list is tested now: one bad
    // name refuses the job before any of its files is extracted.
    for (const auto& file : Files_)
      if (!TJobFolder::IsConfinedName(file->FileName))
        throw std::runtime_error(ConfinementError(file->FileName));
  } else {
    auto raw = std::make_unique<TJobFileRAW>();
    raw->Folder = JobFolder() + "/";
    raw->FileName = RawFileName;
    raw->Copies = 1;
    // The entry describes a byte range of the spooled message, so no file called RawFileName is
    // created here.
    raw->DataPath = DataStream.File().Path().string();
    raw->DataOffset = DataStream.Start();
    raw->DataSize = DataStream.Size();
    std::string prefix(4, '\0');
    prefix.resize(DataStream.ReadAt(0, prefix.data(), 4));
    // Raw data may begin with its own copy count: "PCC=3" followed by a non-digit sets Copies to
    // 3. The offset and size set above are not moved, so the range still includes this prefix.
    if (prefix == "PCC=") {
      std::string digits;
      char c = 0;
      for (std::uint64_t at = 4; DataStream.ReadAt(at, &c, 1) == 1 && c >= '0' && c <= '9'; ++at) {
        digits += c;
        // Stopping at the eleventh digit bounds the loop on long runs of digits and keeps the
        // number within what stoll can convert.
        if (digits.size() > 10) break;
      }
      // The -1 stays when there are no digits or too many, and so ends in the error below. Ten
      // digits can still be too large: 2147483647 passes and 2147483648 is refused, while 0 is
      // accepted.
      long long copies = -1;
      if (!digits.empty() && digits.size() <= 10) copies = std::stoll(digits);
      if (copies < 0 || copies > 2147483647LL)
        throw std::runtime_error("'" + digits + "' is not a valid integer value");
      raw->Copies = static_cast<std::int32_t>(copies);
    }
    Files_.push_back(std::move(raw));
  }
}

TClientPrintJobParser::~TClientPrintJobParser() = default;

void TClientPrintJobParser::OpenZip() {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is read in place from its byte range in the spooled message, without a copy.
  zip_source_t* source = zip_source_file_create(DataStream.File().Path().c_str(), DataStream.Start(),
                                                static_cast<zip_int64_t>(DataStream.Size()), &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    // libzip takes over the source only when the open succeeds; after a failure it still has to be
    // freed here.
    if (source) zip_source_free(source);
    // The text belongs to the error object, so it is copied before that object is finished.
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup is corrupt: " + reason);
  }
  zip_error_fini(&error);
  ZipReader.reset(archive);
}

void TClientPrintJobParser::Unpack(const std::string& entryName) {
  // Flags of 0 ask for an exact, case-sensitive match of the full entry name.
  const zip_int64_t index = zip_name_locate(ZipReader.get(), entryName.c_str(), 0);
  if (index < 0) {
    if (entryName == "metadata.json") throw std::runtime_error("Invalid ClientPrintJob: Invalid ZIP file");
    throw std::runtime_error("Invalid ClientPrintJob: Invalid ZIP file: the archive has no entry \"" +
                             entryName + "\"");
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // The declared size is the basis of each limit below, so an entry that does not give one is
  // refused.
  if (zip_stat_index(ZipReader.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE))
    throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup is corrupt: " +
                             std::string(zip_strerror(ZipReader.get())));
  // Only this entry has a fixed limit, because the constructor loads it whole into memory; other
  // entries are bounded by the disk space.
  if (entryName == "metadata.json" && st.size > kMaxMetadataBytes)
    throw std::runtime_error("Invalid ClientPrintJob: metadata.json is larger than " +
                             std::to_string(kMaxMetadataBytes >> 20) + " MB");
  // Tested before the file is created, so an entry that is too large leaves nothing in the folder.
  if (st.size > RoomToUnpack(JobFolder()))
    throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup is corrupt: the entry \"" +
                             entryName + "\" does not fit on the disk");
  TFd out(Folder_->CreateFile(entryName));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(
      zip_fopen_index(ZipReader.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (!in)
    throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup is corrupt: " +
                             std::string(zip_strerror(ZipReader.get())));
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (true) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0)
      throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup is corrupt: " +
                               std::string(zip_file_strerror(in.get())));
    if (n == 0) break;
    // Counted before the write: if an entry declares 100 bytes and the first read brings 65536,
    // nothing of it reaches the disk.
    total += static_cast<std::uint64_t>(n);
    // The declared size bounds what is written: an entry that inflates beyond it is refused.
    if (total > st.size)
      throw std::runtime_error("Invalid ClientPrintJob: The PrintFileGroup is corrupt: the entry \"" +
                               entryName + "\" is larger than declared");
    WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(n), entryName);
  }
  // Closed by hand because the destructor ignores a failed close, and the file would then pass as
  // complete.
  if (!out.Close()) throw std::runtime_error("Cannot write \"" + entryName + "\": " + std::strerror(errno));
}

// Replaces an unpacked URL descriptor with the file it points to, under the same name. The
// descriptor is read fully and closed before that name is created again for the download.
void TClientPrintJobParser::Download(const std::string& fileName) {
  const std::string path = JobFolder() + "/" + fileName;
  std::string text;
  {
    TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
    char buffer[4096];
    ssize_t r;
    // Reading stops once 64 KiB are held, after 16 full reads of 4096 bytes, so a large entry is
    // not loaded whole.
    while ((r = ::read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < 65536)
      text.append(buffer, static_cast<std::size_t>(r));
  }
  // With an empty file here, or no "url" below, the method returns without an error and the
  // unpacked file stays as it is.
  if (text.empty()) return;
  const json descriptor = ParsePageJson(text);  // its message reaches the page as it is
  const std::string url = JsonString(descriptor, "url");
  if (url.empty()) return;
  const std::string lower = LowerAscii(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    throw std::runtime_error("FileInfo invalid. The file \"" + fileName +
                             "\" may only be downloaded over http or https");
  // A page names any URL: what it sends back is bounded like every other input (setting
  // MaxDownloadSizeMB, mebibytes; none or not above 0 means the default).
  std::int32_t limitMB = TConfigManager::ReadInteger("MaxDownloadSizeMB", kDefaultMaxDownloadSizeMB);
  if (limitMB <= 0) limitMB = kDefaultMaxDownloadSizeMB;
  TFd out(Folder_->CreateFile(fileName));
  // The limit is widened to 64 bits before the shift, since 2048 MB would already overflow a
  // signed 32-bit value. The default of 512 MB gives 536870912 bytes.
  TFdBuf buffer(out.get(), fileName, static_cast<std::uint64_t>(limitMB) << 20);
  std::ostream stream(&buffer);
  HTTPClient client;
  const HTTPClient::TTarget target = HTTPClient::TargetOf(url);
  // The origin matches by host alone, on any port, while the allow list needs host and port
  // together. The rule has to be set before Get starts the transfer.
  if (!Access_.IsOriginHost(target.host) && !Access_.IsAllowListed(target.host, target.port))
    client.Addresses = HTTPClient::AddressRule::PublicOnly;
  long status = 0;
  try {
    status = client.Get(url, "", stream);
  } catch (const std::exception& e) {
    // Stopped by the buffer: its reason is the one to tell. Nothing of the part received is kept.
    if (buffer.Exceeded() || !buffer.Error().empty()) ::unlink(path.c_str());
    if (buffer.Exceeded())
      throw std::runtime_error("Download of \"" + fileName + "\" failed: the file is larger than " +
                               std::to_string(limitMB) + " MB (setting MaxDownloadSizeMB)");
    if (!buffer.Error().empty()) throw std::runtime_error(buffer.Error());
    throw std::runtime_error("Download of \"" + fileName + "\" failed: " + e.what());
  }
  // The body of an error reply may already be in the file; throwing keeps ExtractFile from
  // reporting it as ready to print.
  if (status < 200 || status >= 300)
    throw std::runtime_error("Download of \"" + fileName + "\" failed: HTTP status " +
                             std::to_string(status));
  if (!out.Close()) throw std::runtime_error("Cannot write \"" + fileName + "\": " + std::strerror(errno));
}

// Download reads Access_, while the printer target keeps its own value, so both have to be set
// together.
void TClientPrintJobParser::SetNetworkAccess(const TJobNetworkAccess& access) {
  Access_ = access;
  Printer_->NetworkAccess = access;
}

// Pass a FileName taken from Files(): the constructor tested those names, and the test is not
// repeated here.
std::string TClientPrintJobParser::ExtractFile(const std::string& fileName, std::int32_t fileContentType) {
  if (ContainerKind_ == kRaw) {
    // Raw data is printed straight from the spooled message (see the raw settings' DataPath): copying a
    // large job into the folder first would cost a second pass over the disk.
  } else {
    Unpack(fileName);
    // The entry must be unpacked first, because its content is the descriptor that Download reads.
    if (fileContentType == 4) Download(fileName);
  }
  return JobFolder() + "/";
}

}  // namespace velm
