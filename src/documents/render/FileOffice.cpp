#include "documents/render/FileOffice.h"

#include <poppler.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "documents/render/PagePlacement.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

// The office suite's PDF of the document: each page is the document's sheet as the document laid it out,
// margins, headers and footers included. It prints at its own size from the paper's corner, turned with
// the paper when the document's page is landscape, as the office applications print their pages; the
// printable area's offset is not added a second time.
class TConvertedPdf : public TFileWPDF {
 public:
  using TFileWPDF::TFileWPDF;

 protected:
  TPlacement Place(PopplerPage* page) override {
    double widthPt = 0, heightPt = 0;
    poppler_page_get_size(page, &widthPt, &heightPt);
    if (!(widthPt > 0 && heightPt > 0)) throw EPrinter(PdfErrorText(TPdfError::Page));
    const TPrinterOrientation wanted =
        widthPt > heightPt ? TPrinterOrientation::poLandscape : TPrinterOrientation::poPortrait;
    if (Device.Orientation() != wanted) Device.SetOrientation(wanted);
    const TPaperArea area = Device.PaperSize().PaperArea(Device.PaperSize().PaperName());
    const std::int32_t x = area.PaperBounds.Left - area.PrintableBounds.Left;
    const std::int32_t y = area.PaperBounds.Top - area.PrintableBounds.Top;
    const std::int32_t width = RoundPixels(widthPt * Device.XDPI() / 72.0);
    const std::int32_t height = RoundPixels(heightPt * Device.YDPI() / 72.0);
    return {{x, y, x + width, y + height}, 0};
  }
};

}  // namespace

TFileOffice::TFileOffice(TJobFileInfo& info, TPrinter& device) : TFileBase(info, device) {
  PdfInfo.FileName = info.FileName;
  PdfInfo.Folder = info.Folder;
  PdfInfo.DataFd = info.DataFd;
  PdfInfo.Copies = info.Copies;
  Pdf = std::make_unique<TConvertedPdf>(PdfInfo, device);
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
