// The files of a client print job: a settings object per file (TJobFileInfo and its kinds: what the job's
// file list says about the file) and a file object (TFileBase) made from it for one printer device, which
// prints the file one pass at a time and answers what it printed.
//
// The kinds are plugged in: each kind registers the factory of its file class with RegisterFileKind, and
// CreateFile of a settings object asks the registry. The agent registers only the kinds that send bytes as
// they are (raw data, generic files); the kinds that decode a file register in the render worker
// (documents/render), so a page's file is never decoded in the agent. A kind whose printing code is not
// part of the process fails with a clear error instead of printing something else.
//
// Threads: everything here runs on the thread that prints the file; the registry is filled at start-up,
// before any job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Json.h"

namespace velm {

class TPrinter;
class TFileBase;

// The kinds of file; the numbers are the file list's "file_type" values (Raw and Generic have none).
enum class TFileKind : int {
  Image = 0,
  DocumentGeneric = 2,
  Doc = 3,
  Xls = 4,
  Pdf = 5,
  Txt = 6,
  Group = 7,
  Tif = 8,
  Raw = 100,
  Generic = 101,
};

class TJobFileInfo {
 public:
  virtual ~TJobFileInfo() = default;

  // The plain password, set by the job before the file is opened (never logged).
  std::string DecryptedPassword;
  // The job folder with a trailing "/" (set just before printing).
  std::string Folder;
  std::string FileName;
  // The file's entry of the job's file list as the page sent it (the settings are read from it).
  json Entry;
  std::int32_t FileContentType = -1;
  std::int32_t Copies = 0;
  std::string Password;
  // Where the file's bytes are when they stay in another file instead of the job folder (raw data stays in
  // the spooled message, which is handed over, never copied): that file's path and the byte range. An
  // empty path means the whole file at FullPath().
  std::string DataPath;
  std::uint64_t DataOffset = 0;
  std::uint64_t DataSize = 0;
  // An open descriptor of the whole file instead of a path (the render worker gets its files so; not owned).
  int DataFd = -1;

  virtual TFileKind Kind() const = 0;
  virtual bool SupportsPassword() const { return false; }
  // The plain password, or "" when the kind takes none.
  std::string GetPassword() const;
  // Whether the file prints in two passes with the prompt between them (manual duplex).
  bool TwoPasses() const;
  // A new file object of this kind for the device. Fails when the kind's printing is not available.
  std::unique_ptr<TFileBase> CreateFile(TPrinter& device);
  // Folder joined with FileName.
  std::string FullPath() const { return Folder + FileName; }
};

// Opens the file's bytes for reading (a duplicate of DataFd, else DataPath's range, else FullPath()); sets
// offset and size of the range in the returned descriptor, which the caller closes. Throws EPrinter with the system's reason.
int OpenFileData(const TJobFileInfo& info, std::uint64_t& offset, std::uint64_t& size);

// The file's bytes (as OpenFileData finds them) read whole into memory. Throws EPrinter with the system's
// reason when they cannot be read.
std::string ReadFileData(const TJobFileInfo& info);

// The disk space that unpacking a job or a file group leaves free when the setting MinFreeDiskSpaceMB gives
// none (MiB), as spooling the pages' messages does.
constexpr std::int32_t kDefaultUnpackKeepFreeMB = 256;
// The bytes that may be unpacked into folder: the disk's free space less that floor.
std::uint64_t RoomToUnpack(const std::string& folder);

// The largest text file that prints: laid out line by line, a larger one would take the memory of many
// times its size (a file of nothing but line breaks most of all).
constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t(64) << 20;
// The page's text for a text file over the bound.
std::string TextFileTooLarge(const std::string& fileName);

// The kinds' settings classes. Each names its kind (kKind) and reads its settings from a file list entry
// (Read: the defaults where the entry gives none; fails with the "FileInfo invalid. ..." texts). The kind
// table (FileBase.cpp) lists them, one line each; the render worker registers their printing.

// The settings of the kinds that print a list of pages.
class TJobFileInfoDuplexable : public TJobFileInfo {
 public:
  std::string Range;
  bool ManualDuplex = false;
  std::string DuplexMessage;
  bool Reverse = false;
};

class TJobFileRAW : public TJobFileInfo {
 public:
  static constexpr TFileKind kKind = TFileKind::Raw;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
};
class TJobFileImageInfo : public TJobFileInfo {
 public:
  static constexpr TFileKind kKind = TFileKind::Image;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
};
class TJobFileDocumentGenericInfo : public TJobFileInfo {
 public:
  static constexpr TFileKind kKind = TFileKind::DocumentGeneric;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
};
class TJobFileGenericInfo : public TJobFileInfo {
 public:
  static constexpr TFileKind kKind = TFileKind::Generic;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
};
class TJobFileDOCInfo : public TJobFileInfoDuplexable {
 public:
  static constexpr TFileKind kKind = TFileKind::Doc;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
  bool SupportsPassword() const override { return true; }
};
class TJobFileXLSInfo : public TJobFileInfo {
 public:
  static constexpr TFileKind kKind = TFileKind::Xls;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
  bool SupportsPassword() const override { return true; }
  std::int32_t FromPage = 0;
  std::int32_t ToPage = 0;
};
class TJobFilePDFInfo : public TJobFileInfoDuplexable {
 public:
  static constexpr TFileKind kKind = TFileKind::Pdf;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
  bool SupportsPassword() const override { return true; }
  bool Grayscale = false;
  bool Annotations = false;
  bool AutoRotate = false;
  bool AutoCenter = false;
  std::uint8_t Rotation = 0;
  std::int32_t Sizing = 0;
};
class TJobFileTXTInfo : public TJobFileInfoDuplexable {
 public:
  static constexpr TFileKind kKind = TFileKind::Txt;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
  std::int32_t Alignment = 0;
  std::string FontName;
  std::int32_t FontSize = 10;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool Strikethrough = false;
  std::string Color = "#000000";
  double MarginLeft = 0.5;
  double MarginTop = 0.5;
  double MarginRight = 0.5;
  double MarginBottom = 0.5;
  std::int32_t Orientation = 0;
};
// A member of a file group as the group prints it: its name in the group, its "file_type", and its data
// as an open descriptor (not owned).
struct TGroupMemberFile {
  std::string Name;
  std::int32_t Type = 0;
  int Fd = -1;
};
class TJobFileGroupInfo : public TJobFileInfoDuplexable {
 public:
  static constexpr TFileKind kKind = TFileKind::Group;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
  std::vector<TGroupMemberFile> Members;
};
class TJobFileTIFInfo : public TJobFileInfoDuplexable {
 public:
  static constexpr TFileKind kKind = TFileKind::Tif;
  TFileKind Kind() const override { return kKind; }
  static std::unique_ptr<TJobFileInfo> Read(const json& entry);
  bool Grayscale = false;
  bool AutoRotate = false;
  bool AutoCenter = false;
  std::uint8_t Rotation = 0;
  std::int32_t Sizing = 0;
};

// Prints one file of a job on one device. Created by TJobFileInfo::CreateFile just before printing.
class TFileBase {
 public:
  TFileBase(TJobFileInfo& info, TPrinter& device);
  virtual ~TFileBase() = default;

  // Prints the whole file; the print server's job id, 0 when unknown. Default: PrintPages of every page.
  virtual std::uint32_t Print();
  // Prints the listed pages (decimal page numbers, in printing order).
  virtual std::uint32_t PrintPages(const std::vector<std::string>& pages) = 0;
  virtual std::int32_t GetPageCount() = 0;

  // Prints one pass (1 or 2) as the settings say: the page range (all pages when empty) in reverse order
  // when asked; with manual duplex, pass 1 prints every second page and pass 2 the others (PageList).
  // Fails with "<file>: Invalid Page Range" before printing anything of a range that breaks the rule.
  // Answers the print server's job id of each document the pass ended (0 where none was learnt); the
  // caller drives the passes and asks the user to turn the paper between them.
  std::vector<std::uint32_t> PrintPass(int pass);
  // Every pass back to back, without a prompt between them (files printed inside another file's document,
  // tests); the job ids of all passes.
  std::vector<std::uint32_t> DoPrint();

 protected:
  // Runs drawPages inside a document: one this call begins when the device is not printing yet (a file
  // of a group prints into the group's document). drawPages counts the pages it draws in rendered. A
  // document begun here is ended (dropped when nothing was drawn) and afterEnd runs; on a failure it is
  // dropped the same way and the page's error goes on. The print server's job id of a document ended
  // here, else 0.
  std::uint32_t PrintInDocument(const std::function<void(int& rendered)>& drawPages,
                                const std::function<void()>& afterEnd = {});

  // A document ended before the pass's last one (a kind that makes a job per copy): its job id joins the
  // pass's answer.
  void NoteJob(std::uint32_t jobId) { Jobs_.push_back(jobId); }

  TJobFileInfo& FileInfo;
  std::string FileName;  // full path
  TPrinter& Device;

 private:
  std::vector<std::uint32_t> Jobs_;
};

using TFileFactory = std::function<std::unique_ptr<TFileBase>(TJobFileInfo& info, TPrinter& device)>;
// Makes files of kind with factory (replacing an earlier one). At start-up, before any job.
void RegisterFileKind(TFileKind kind, TFileFactory factory);
// Whether this process prints files of kind itself (a factory is registered). The agent registers only
// raw data and generic files; every other kind prints in the render worker.
bool IsFileKindRegistered(TFileKind kind);
// Registers the kinds whose printing lives in this floor (raw data).
void RegisterBuiltInFileKinds();

// The page range rule: parts separated by ",", each a page number or "a-b" with a <= b, none above
// pageCount; spaces are ignored; an empty text is valid.
bool IsValidPageRange(const std::string& range, std::int32_t pageCount);
// The pages of a valid range for one pass: reverse applies to the whole list; with manual duplex the
// first pass takes the 2nd, 4th, ... entries in reverse order and the second pass the 1st, 3rd, ... in
// order.
std::vector<std::string> PageList(const std::string& range, bool manualDuplex, bool reverse, bool firstPass);

// The kind of a file whose "file_type" is automatic, by its name alone (the file is not read): the
// extension of a picture format that the image library reads, an office extension, otherwise generic.
TFileKind FileKindByName(const std::string& name);

// The settings objects of a file list (the array of "metadata.json"), in order; applies the keys,
// defaults and checks of each kind. Fails with the "FileInfo invalid. ..." texts.
std::vector<std::unique_ptr<TJobFileInfo>> ParseJobFileInfos(const json& list);

}  // namespace velm
