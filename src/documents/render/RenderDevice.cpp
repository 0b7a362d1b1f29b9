#include "documents/render/RenderDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/SpoolFile.h"
#include "documents/render/PrinterCanvas.h"
#include "printing/Fonts.h"

namespace velm {

TRenderDevice::TRenderDevice(TPrinterTicket ticket, int outputFd, std::int32_t maxPages,
                             std::function<void(const renderwire::TRenderedDocument&)> onDocument)
    : ticket_(std::move(ticket)), outputFd_(outputFd), maxPages_(maxPages), onDocument_(std::move(onDocument)) {
  Title = ticket_.Title;
  CanvasClass = [this](TPrinter& printer) {
    auto canvas = std::make_unique<TPrinterCanvas>(printer);
    // Each document starts the given file afresh; the worker may create no file of its own.
    canvas->OutputFactory = [this] {
      const int fd = ::fcntl(outputFd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw EPrinter(std::string("The document file is not writable: ") + std::strerror(errno));
      return SpoolFile::Adopt(fd);
    };
    return canvas;
  };
  SetPrinterIndex(0);
  // A custom size is the paper list's too, as it was on the agent's device.
  if (!ticket_.Settings.CustomPaper.empty()) PaperSize().SetCustomPaper(ticket_.Settings.CustomPaper);
}

TRenderDevice::~TRenderDevice() { Destroy(); }

void TRenderDevice::DoListPrinters(std::vector<TPrinterEntry>& list) {
  auto record = std::make_unique<TTicketPrinterRecord>();
  record->Name = ticket_.Printer;
  record->PrinterType = ticket_.PrinterType;
  record->SetCapabilities(ticket_.Caps);
  record->Pinned = true;
  // The agent asked the driver for its default tray already, where it had to.
  record->DriverSourceChecked = true;
  // The list's first printer is selected without a selection: the job's settings are current from the start.
  record->Current = ticket_.Settings;
  record->SettingsReady = true;
  list.push_back(TPrinterEntry{ticket_.Printer, std::move(record)});
}

int TRenderDevice::DoSelectPrinter(const std::string& name) {
  const int index = TTicketPrinter::DoSelectPrinter(name);
  // Selecting makes the printer's defaults current; the job's settings are the ticket's.
  if (index >= 0) static_cast<TTicketPrinterRecord&>(*PrinterEntries()[index].Device).Current = ticket_.Settings;
  return index;
}

void TRenderDevice::DoListFonts(std::vector<std::string>& list) {
  try {
    list = ListFontFamilies();
  } catch (const std::exception&) {
    list.clear();
  }
}

void TRenderDevice::DoBeginDoc() {
  // One descriptor, one document: a kind that ends a document and begins another within one pass would
  // overwrite the first.
  if (documents_ > 0) throw EPrinter("A file printed more than one document in one pass");
  documentTicket_ = Ticket();
}

void TRenderDevice::DoBeginPage() {
  if (maxPages_ > 0 && PageNumber() > maxPages_)
    throw EPrinter("The document has more than " + std::to_string(maxPages_) + " pages");
}

std::int32_t TRenderDevice::DoEndDoc(bool aborted) {
  TCanvasBase* canvas = ExistingCanvas();
  const int pages = canvas ? canvas->PageCount() : 0;
  SpoolFile output = canvas ? canvas->TakeOutput() : SpoolFile();
  if (aborted || !output.IsOpen()) {
    // Nothing of a dropped document may be mistaken for one.
    if (::ftruncate(outputFd_, 0) != 0) throw EPrinter(std::string("The document file: ") + std::strerror(errno));
    return 0;
  }
  ++documents_;
  if (onDocument_) onDocument_(renderwire::TRenderedDocument{documentTicket_, pages});
  return 0;
}

}  // namespace velm
