/*
 * Prints office documents by converting them to PDF and handing the pages to a TFileWPDF. The
 * TFileOffice constructor does the conversion in a private folder, and afterwards page counts and
 * printing go straight to the PDF object. TFileWXLS adds its own page selection on top.
 */
#include "printing/FileOffice.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "printing/HarPrinters.h"
#include "printing/OfficeConverter.h"

namespace velm {

namespace {

namespace fs = std::filesystem;

std::string MakePrivateDir() {
  std::string pattern = (fs::temp_directory_path() / "velm-office-XXXXXX").string();
  // mkdtemp makes the folder 0700 and never reuses one that exists.
  if (!::mkdtemp(pattern.data()))
    throw EPrinter(std::string("Cannot create a folder for the document conversion: ") +
                   std::strerror(errno));
  // mkdtemp has replaced the X characters in place, so pattern now holds the real path.
  return pattern;
}

}  // namespace

TFileOffice::TFileOffice(TJobFileInfo& info, TPrinter& device) : TFileBase(info, device) {
  // The suite would stop at the password question (there is no one to answer it): say why instead.
  if (IsPasswordProtectedDocument(FileName))
    throw EPrinter(info.FileName + ": The document is protected by a password");
  // Made after the password check, so a refused document leaves no folder behind.
  WorkDir = MakePrivateDir();
  try {
    const fs::path pdf = ConvertToPdf(FileName, WorkDir, info.FileName);
    PdfInfo.Folder = pdf.parent_path().string() + "/";
    PdfInfo.FileName = pdf.filename().string();
    PdfInfo.Copies = info.Copies;
    Pdf = std::make_unique<TFileWPDF>(PdfInfo, device);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the folder is removed here.
    std::error_code ignored;
    fs::remove_all(WorkDir, ignored);
    throw;
  }
}

TFileOffice::~TFileOffice() {
  // The PDF object goes before the folder that holds its file.
  Pdf.reset();
  std::error_code ignored;
  fs::remove_all(WorkDir, ignored);
}

std::uint32_t TFileOffice::PrintPages(const std::vector<std::string>& pages) {
  return Pdf->PrintPages(pages);
}

std::int32_t TFileOffice::GetPageCount() { return Pdf->GetPageCount(); }

std::uint32_t TFileWXLS::Print() {
  const std::int32_t count = GetPageCount();
  // With 10 pages, from 3 and to 20 print 3 to 10, and values below 1 print everything. An empty
  // document fails, since 1 is beyond its end.
  const std::int32_t from = Settings.FromPage >= 1 ? Settings.FromPage : 1;
  const std::int32_t to = Settings.ToPage >= 1 ? std::min(Settings.ToPage, count) : count;
  if (from > count || from > to) throw EPrinter(FileInfo.FileName + ": Invalid Page Range");
  std::vector<std::string> pages;
  for (std::int32_t page = from; page <= to; ++page) pages.push_back(std::to_string(page));
  return PrintPages(pages);
}

void RegisterOfficeKinds() {
  RegisterFileKind(TFileKind::Doc, [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
    return std::make_unique<TFileWDOC>(info, device);
  });
  RegisterFileKind(TFileKind::Xls, [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
    // The cast is unchecked: settings used with the Xls kind must really be a TJobFileXLSInfo.
    return std::make_unique<TFileWXLS>(static_cast<TJobFileXLSInfo&>(info), device);
  });
  RegisterFileKind(TFileKind::DocumentGeneric,
                   [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
                     return std::make_unique<TFileDocumentGeneric>(info, device);
                   });
}

}  // namespace velm
