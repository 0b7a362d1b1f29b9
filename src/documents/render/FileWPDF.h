// PDF documents printed page by page on the printer's canvas. poppler draws each page into the canvas's
// cairo context, so the printed document stays vector (text stays text).
//
// Threads: the job runner's thread, like every file object; no lock.
#pragma once

#include <memory>

#include "documents/FileBase.h"
#include "printing/HarPrinters.h"

typedef struct _GBytes GBytes;
typedef struct _PopplerDocument PopplerDocument;
typedef struct _PopplerPage PopplerPage;

namespace velm {

// What poppler's document and page errors become on the page (the texts of the error table of PDF
// printing): "Password required or invalid password", "File is not a PDF document or is corrupted", ...
enum class TPdfError : int {
  None = 0,
  Unknown = 1,
  File = 2,
  Format = 3,
  Password = 4,
  Security = 5,
  Page = 6,
};
std::string PdfErrorText(TPdfError code);

class TFileWPDF : public TFileBase {
 public:
  // Reads the whole file into memory and opens it with the settings' password. Throws EPrinter with the
  // PDF error text when the file cannot be read or opened (never a crash on a wrong password: the
  // document is opened through a memory stream).
  TFileWPDF(TJobFilePDFInfo& info, TPrinter& device);
  ~TFileWPDF() override;

  // Prints the pages (1-based decimal numbers) one canvas page each. Begins a document when the device is
  // not printing yet and then ends it (its job id is the result; 0 for a document begun by the caller);
  // an empty list aborts such a document. A page that fails (not an integer, 0, beyond the document)
  // throws EPrinter; the pages drawn before it are still printed, and nothing is printed when there were
  // none. Either way the orientation goes back to portrait when this call began the document.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  std::int32_t GetPageCount() override;

 protected:
  struct TPlacement {
    TRect Dest;    // canvas rectangle of the page after turning
    int Rotation;  // quarter turns clockwise, 0 to 3
  };
  // Where one page lands on the printable area (the sizing, rotation and centring settings); may set the
  // device orientation (actual size with automatic rotation). Kinds that print converted pages place
  // them their own way.
  virtual TPlacement Place(PopplerPage* page);

 private:
  void Render(PopplerPage* page, const TPlacement& placement);

  struct GBytesDeleter {
    void operator()(GBytes* bytes) const;
  };
  struct DocumentDeleter {
    void operator()(PopplerDocument* document) const;
  };

  TJobFilePDFInfo& Settings;
  std::unique_ptr<GBytes, GBytesDeleter> Content;  // the whole file; poppler reads from it
  std::unique_ptr<PopplerDocument, DocumentDeleter> Document;
  std::uint8_t PageRotation;
};

// Registers the PDF kind ("file_type" 5) with the job file kinds. At start-up, before any job.
void RegisterPdfKind();

}  // namespace velm
