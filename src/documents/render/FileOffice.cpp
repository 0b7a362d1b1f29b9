#include "documents/render/FileOffice.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "printing/HarPrinters.h"

namespace velm {

TFileOffice::TFileOffice(TJobFileInfo& info, TPrinter& device) : TFileBase(info, device) {
  PdfInfo.FileName = info.FileName;
  PdfInfo.Folder = info.Folder;
  PdfInfo.DataFd = info.DataFd;
  PdfInfo.Copies = info.Copies;
  Pdf = std::make_unique<TFileWPDF>(PdfInfo, device);
}

std::uint32_t TFileOffice::PrintPages(const std::vector<std::string>& pages) {
  return Pdf->PrintPages(pages);
}

std::int32_t TFileOffice::GetPageCount() { return Pdf->GetPageCount(); }

std::uint32_t TFileWXLS::Print() {
  const std::int32_t count = GetPageCount();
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
    return std::make_unique<TFileWXLS>(static_cast<TJobFileXLSInfo&>(info), device);
  });
  RegisterFileKind(TFileKind::DocumentGeneric,
                   [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
                     return std::make_unique<TFileDocumentGeneric>(info, device);
                   });
}

}  // namespace velm
