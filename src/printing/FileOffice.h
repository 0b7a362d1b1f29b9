// Office documents: word-processor documents (TFileWDOC), spreadsheets (TFileWXLS) and the other documents
// that an office suite opens (TFileDocumentGeneric, the office file names of automatic file kinds). Each
// is turned into a PDF by the office suite (OfficeConverter.h) when the file object is made, then printed
// through the PDF kind: the page range, reverse order, manual duplex and copies apply to the converted
// pages as they do to a PDF's. The default printer is never changed: the PDF goes to the job's printer.
//
// Threads: the job runner's thread, like every file object; the conversion blocks it (bounded in time).
#pragma once

#include <memory>
#include <string>

#include "printing/FileBase.h"
#include "printing/FileWPDF.h"

namespace velm {

// The common part: the conversion and the converted document.
class TFileOffice : public TFileBase {
 public:
  // Converts the file. Throws EPrinter: "<file>: The document is protected by a password" for an
  // encrypted document (the converter cannot take an open password), the converter's errors, and the
  // PDF errors of the converted file.
  TFileOffice(TJobFileInfo& info, TPrinter& device);
  ~TFileOffice() override;

  // Pages of the converted document.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  std::int32_t GetPageCount() override;

 private:
  // The private folder of the conversion (profile, input, output); removed with the object.
  std::string WorkDir;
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
