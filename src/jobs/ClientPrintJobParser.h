// A client print job parsed from its payload: the printer target, the files with their settings, and the
// private job folder into which each file is unpacked just before it prints.
//
// Payload: 4 bytes DataLength (signed, little-endian), DataLength bytes of data (a ZIP archive with
// "metadata.json" and the files, or raw printer data), then the printer descriptor (JSON) to the end.
//
// Threads: created and used on the job runner. Owns its folder: the folder goes when the parser goes
// (the handler removes it earlier, once the job has ended).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Json.h"
#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/HarFileStream.h"
#include "jobs/JobFolder.h"
#include "documents/FileBase.h"

struct zip;

namespace velm {

// The base of the job parsers (single jobs and groups).
class TClientJobParser {
 public:
  virtual ~TClientJobParser() = default;
};

// The largest "metadata.json" (its declared size in the archive; what is unpacked never exceeds it).
constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t(4) << 20;
// The size bound of a downloaded job file when the setting MaxDownloadSizeMB does not give one.
constexpr std::int32_t kDefaultMaxDownloadSizeMB = 512;

class TClientPrintJobParser : public TClientJobParser {
 public:
  enum { kRaw = 0, kZip = 1 };

  // Parses the payload (a window over a spooled message). Throws with the text for the page; nothing is
  // left behind on failure (the job folder is removed).
  explicit TClientPrintJobParser(
      THarFileStream payload, const std::filesystem::path& tempBase = std::filesystem::temp_directory_path());
  ~TClientPrintJobParser() override;

  // Makes one file available in the job folder and answers the folder with a trailing "/": a ZIP entry is
  // unpacked (bounded by its declared size, so an archive bomb fails instead of filling the disk), a URL
  // descriptor (fileContentType 4) is downloaded over http or https, at most MaxDownloadSizeMB
  // (kDefaultMaxDownloadSizeMB when unset); a larger file fails the file with a message naming the limit.
  // A URL whose host is the page's own origin host, or whose host:port is allow-listed, is fetched from
  // any address; any other only from public addresses (see SetNetworkAccess).
  // Blocks the job runner for the download (libcurl's time-outs apply). Raw data is not copied: its settings
  // name the byte range of the spooled message (DataPath), which lives as long as this parser.
  std::string ExtractFile(const std::string& fileName, std::int32_t fileContentType);

  // What downloads and the network printer target may reach: the page's origin and the allow list. Until
  // it is set, nothing is allow-listed and downloads reach public addresses only.
  void SetNetworkAccess(const TJobNetworkAccess& access);

  const std::vector<std::unique_ptr<TJobFileInfo>>& Files() const { return Files_; }
  TClientPrintPrinterParser& Printer() const { return *Printer_; }
  int ContainerKind() const { return ContainerKind_; }
  const json& PrinterInfo() const { return PrinterInfo_; }
  const std::string& JobFolder() const { return Folder_->Path(); }
  // Removes the job folder now (the job has ended).
  void RemoveJobFolder() { Folder_->Remove(); }

 private:
  void OpenZip();
  void Unpack(const std::string& entryName);
  void Download(const std::string& fileName);

  THarFileStream DataStream;
  json PrinterInfo_;
  std::int32_t DataLength = 0;
  std::vector<std::unique_ptr<TJobFileInfo>> Files_;
  int ContainerKind_ = kRaw;
  std::unique_ptr<TClientPrintPrinterParser> Printer_;
  struct ZipCloser {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, ZipCloser> ZipReader;
  std::unique_ptr<TJobFolder> Folder_;
  std::string RawFileName;
  TJobNetworkAccess Access_;
};

}  // namespace velm
