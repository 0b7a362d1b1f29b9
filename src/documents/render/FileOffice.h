// Office documents: word-processor documents (TFileWDOC), spreadsheets (TFileWXLS) and the other documents
// that an office suite opens (TFileDocumentGeneric, the office file names of automatic file kinds). The
// agent has the office suite turn the file into a PDF (documents/OfficeConverter.h, a process of its own);
// the file these objects get is that PDF, printed through the PDF kind: the page range, reverse order,
// manual duplex and copies apply to the converted pages as they do to a PDF's.
//
// Threads: the thread that prints the file, like every file object.
#pragma once

#include <memory>
#include <string>

#include "documents/FileBase.h"
#include "documents/render/FileWPDF.h"

namespace velm {

// The common part: the conversion and the converted document.
class TFileOffice : public TFileBase {
 public:
  // Opens the converted document (the file's data). Throws EPrinter with the PDF errors.
  TFileOffice(TJobFileInfo& info, TPrinter& device);

  // Pages of the converted document.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  std::int32_t GetPageCount() override;

 private:
  TJobFilePDFInfo PdfInfo;
  std::unique_ptr<TFileWPDF> Pdf;
};

// Word-processor documents ("file_type" 3): range, reverse and manual duplex as for PDF files.
class TFileWDOC : public TFileOffice {
 public:
  using TFileOffice::TFileOffice;
};

// Spreadsheets ("file_type" 4): the pages from "from_page" (1 when below 1) to "to_page" (the last page
// when below 1 or beyond the end); a start beyond the end fails with "<file>: Invalid Page Range".
class TFileWXLS : public TFileOffice {
 public:
  TFileWXLS(TJobFileXLSInfo& info, TPrinter& device) : TFileOffice(info, device), Settings(info) {}
  std::uint32_t Print() override;

 private:
  TJobFileXLSInfo& Settings;
};

// Other office documents ("file_type" 2, and office file names of automatic kinds): the whole document.
class TFileDocumentGeneric : public TFileOffice {
 public:
  using TFileOffice::TFileOffice;
};

// Registers the office kinds (2, 3, 4) with the job file kinds. At start-up, before any job.
void RegisterOfficeKinds();

}  // namespace velm
