/*
 * Lists CUPS queues, answers questions about their type, state and capabilities, and turns a
 * document into a print job or an output file. Raw data is streamed as the caller writes it: the
 * start opens a connection and creates the job, writes send the bytes, and the end finishes the
 * document. A rendered document gathers in the canvas and is sent at the end, through
 * SubmitCupsDocument with the ticket taken at the start. Both routes to the server create their
 * job with CreateJob. The connection, job id and file descriptor kept between calls show whether a
 * raw document is open.
 */
#include "printing/cups/CupsPrinters.h"

#include <cups/ppd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/HarUtils.h"
#include "common/SpoolFile.h"
#include "printing/Fonts.h"
#include "printing/TicketPrinter.h"
#include "printing/cups/CupsCapabilities.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsPrintServer.h"
#include "printing/cups/CupsPrinterSnapshot.h"

namespace velm {

namespace {

constexpr const char* kRawFormat = "application/vnd.cups-raw";
constexpr const char* kPdfFormat = "application/pdf";
// A document of unknown format: the print server detects its type and converts it for the printer.
constexpr const char* kAutoFormat = "application/octet-stream";

std::string DoesNotExist(const std::string& name) { return "Printer \"" + name + "\" doesn't exist."; }

// Letters and digits only, lower case: "tray-1" and the PPD choice "Tray1" compare equal.
std::string Folded(const std::string& text) {
  std::string folded;
  // The casts to unsigned char are needed because isalnum and tolower are undefined for negative
  // values, which bytes of UTF-8 text can have as plain char.
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)))
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

// Create-Job with the document's job attributes (a rendered document's ticket; null for raw data, which
// carries its copies in its data); answers the job id or throws EPrinter.
int CreateJob(http_t& http, const std::string& name, const std::string& title, const TPrinterTicket* ticket) {
  cups::IppPtr request = cups::NewRequest(IPP_OP_CREATE_JOB, cups::PrinterUri(name));
  if (!title.empty())
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  // A raw document carries its copies in its data; the print server makes the copies of rendered ones.
  if (ticket) {
    const TPrinterSettings& settings = ticket->Settings;
    const TPrinterCapabilities& caps = ticket->Caps;
    if (settings.Copies > 1)
      ippAddInteger(request.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", settings.Copies);
    // May be null when the ticket names no known paper. A custom paper takes precedence, and its
    // struct is declared out here so that the pointer stays valid while the size is built below.
    const TCupsPaper* paper = caps.FindPaper(settings.Paper);
    TCupsPaper custom;
    if (!settings.CustomPaper.empty()) {
      custom.Width = settings.CustomWidth;
      custom.Height = settings.CustomHeight;
      paper = &custom;
    }
    const bool hasSource = !settings.Source.empty();
    if (paper || hasSource) {
      cups::IppPtr col(ippNew());
      if (paper) {
        cups::IppPtr size(ippNew());
        // IPP counts media dimensions in hundredths of a millimetre, and the values go out
        // unconverted, so an A4 sheet must arrive here as 21000 by 29700.
        ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", paper->Width);
        ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", paper->Height);
        // The outer collection keeps its own reference to the inner one, so size may be released
        // at the end of this block.
        ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
      }
      if (hasSource)
        ippAddString(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr,
                     settings.Source.c_str());
      if (settings.MediaTypeChosen && !settings.MediaType.empty())
        ippAddString(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr,
                     settings.MediaType.c_str());
      ippAddCollection(request.get(), IPP_TAG_JOB, "media-col", col.get());
    }
    if (!caps.Sides.empty()) {
      const std::string sides = SidesFromDuplex(settings.Duplex);
      // Sent only if the printer lists this exact keyword; otherwise the attribute is left out and
      // the printer's default applies.
      if (std::find(caps.Sides.begin(), caps.Sides.end(), sides) != caps.Sides.end())
        ippAddString(request.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, sides.c_str());
    }
  }
  cups::IppResult result = cups::DoRequest(&http, std::move(request), cups::PrinterResource(name));
  const int jobId = cups::Integer(result.response.get(), "job-id");
  // A reply that reports success but has no positive job id counts as a failure too, so callers
  // can rely on an id above zero.
  if (!result.Ok() || jobId <= 0) {
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) throw EPrinter(DoesNotExist(name));
    if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText());
    throw EPrinter("Unable to print on printer \"" + name + "\": " + result.message);
  }
  return jobId;
}


// Holds at most one document at a time. An open raw document is either a file (outputFd_) or a
// server job (http_ with jobId_); a rendered one has neither and lives in the canvas until it
// ends.
class TCupsPrinter : public TTicketPrinter {
 public:
  explicit TCupsPrinter(std::shared_ptr<const TCupsPrinterSnapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}
  // Destroy is called here because the overrides of this class can still be reached; from a base
  // destructor, virtual calls would no longer arrive at them.
  ~TCupsPrinter() override { Destroy(); }

 protected:
  // ------------------------------------------------------------------------------------- printer list

  void DoListPrinters(std::vector<TPrinterEntry>& list) override {
    // The capabilities come with the list: selecting any printer right after needs no further request.
    std::shared_ptr<const TCupsPrinterSnapshot> snapshot = std::move(snapshot_);
    // The move above leaves snapshot_ null, so a snapshot given to the constructor serves one
    // listing and a later call asks the server again.
    if (!snapshot) snapshot = TCupsPrinterSnapshot::Take(TSnapshotDetail::Basic);
    for (const TCupsSnapshotPrinter& printer : snapshot->Printers()) {
      auto device = std::make_unique<TTicketPrinterRecord>();
      device->Name = printer.Name;
      device->PrinterType = printer.PrinterType;
      // Passes on the time of the reading, not of this call, so capabilities from an older
      // snapshot do not pass for fresh ones.
      if (printer.HasCapabilities) device->SetCapabilities(printer.Caps, snapshot->TakenAt());
      list.push_back(TPrinterEntry{printer.Name, std::move(device)});
    }
  }

  void DoClearPrinters() override {
    ReleaseDocument();
    TPrinter::DoClearPrinters();
  }

  // ----------------------------------------------------------------------------------- printer facts

  TPrinterType DoGetPrinterType() override {
    const TPrinterEntry* entry = SelectedEntry();
    if (!entry) return TPrinterType::ptLocal;
    // The cast relies on DoListPrinters, which creates the list's devices as TTicketPrinterRecord.
    const int type = static_cast<const TTicketPrinterRecord&>(*entry->Device).PrinterType;
    return (type & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) ? TPrinterType::ptNetwork
                                                                    : TPrinterType::ptLocal;
  }

  TPrinterState DoGetPrinterState() override {
    const TPrinterEntry* entry = SelectedEntry();
    if (!entry) return TPrinterState::psNoHandle;
    // The state is asked of the server on every call and never cached, so this can block on the
    // network and throws when the request fails.
    cups::IppPtr request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, cups::PrinterUri(entry->Name));
    cups::AddRequestedAttributes(request.get(), {"printer-state", "queued-job-count"});
    cups::IppResult result =
        cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), cups::PrinterResource(entry->Name));
    if (!result.Ok()) throw EPrinter("GetPrinterState failed : " + result.message);
    // A reply without printer-state is treated as idle, and the queue length then decides between
    // ready and printing.
    switch (cups::Integer(result.response.get(), "printer-state", IPP_PSTATE_IDLE)) {
      case IPP_PSTATE_IDLE:
        // Jobs waiting in the queue of an idle printer: it is about to print.
        return cups::Integer(result.response.get(), "queued-job-count") > 0 ? TPrinterState::psPrinting
                                                                            : TPrinterState::psReady;
      case IPP_PSTATE_PROCESSING:
        return TPrinterState::psPrinting;
      case IPP_PSTATE_STOPPED:
        return TPrinterState::psStopped;
      default:
        return TPrinterState::psNoHandle;
    }
  }

  // Everything but stopped counts as printable, including psNoHandle when no printer is selected.
  // A failed state request throws instead of answering false.
  bool DoCanPrint() override { return DoGetPrinterState() != TPrinterState::psStopped; }

  void DoListFonts(std::vector<std::string>& list) override {
    // The device prints with the machine's fonts; without fontconfig it knows none.
    try {
      list = ListFontFamilies();
    } catch (const std::exception&) {
      list.clear();
    }
  }

  // ---------------------------------------------------------------------------------------- documents

  void DoBeginDoc() override {
    ReleaseDocument();
    // Output to a file needs neither a printer nor a server. Raw data gets its file now, replacing
    // an existing one; a rendered document opens nothing yet, since EndRenderedDocument writes the
    // finished PDF.
    if (!FileName.empty()) {
      if (RawMode()) {
        outputFd_ = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outputFd_ < 0)
          throw EPrinter("Unable to open the output file \"" + FileName + "\": " + std::strerror(errno));
      }
      return;
    }
    if (Printers().empty()) throw EPrinter("No printers defined!");
    TTicketPrinterRecord& device = RequireSelected();
    // The settings at the start are the document's (a job has one paper, tray and sides).
    ticket_ = Ticket();
    // Copied so that finishing or cancelling still names the queue the job was created on,
    // whatever is selected by then.
    printerName_ = device.Name;
    if (!RawMode()) return;

    // The type is checked before connecting, so a refused one leaves no job on the server. Case
    // does not matter: "xps_pass" becomes "XPS_PASS" and is sent as raw, as is an empty type.
    const std::string type = UpperAscii(DataType);
    const bool autoTyped = type == "AUTO";
    if (!type.empty() && type != "RAW" && type != "XPS_PASS" && !autoTyped)
      throw EPrinter("The data type \"" + DataType + "\" is not supported for raw documents");
    std::string error;
    http_ = cups::OpenServerConnection(error);
    if (!http_) throw EPrinter(cups::ServerUnavailableText());
    // If this throws, jobId_ is still 0 and ReleaseDocument merely closes the connection, with no
    // job to cancel.
    jobId_ = CreateJob(*http_, device.Name, Title, nullptr);
    // HTTP_STATUS_CONTINUE means that the server is ready for the data. The final 1 marks this as
    // the job's last document, so the job need not wait for another.
    if (cupsStartDocument(http_.get(), device.Name.c_str(), jobId_, Title.c_str(),
                          autoTyped ? kAutoFormat : kRawFormat, 1) != HTTP_STATUS_CONTINUE) {
      // The text is copied first because the cancel request inside CancelJob replaces libcups'
      // last error.
      const std::string reason = cupsLastErrorString();
      CancelJob();
      throw EPrinter("Unable to start a document on printer \"" + device.Name + "\": " + reason);
    }
  }

  bool DoWrite(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    if (outputFd_ >= 0) {
      const char* bytes = static_cast<const char*>(buffer);
      // One write may take only part of the data: of 10000 bytes the first call may accept 4096,
      // and the next then starts at offset 4096 with 5904 left. An interrupted call is repeated;
      // on another failure, written tells how much got out.
      while (written < count) {
        const ssize_t n = ::write(outputFd_, bytes + written, count - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
      }
      return true;
    }
    if (!http_ || jobId_ <= 0) return false;
    // An empty write succeeds without reaching libcups, since a zero-length chunk is what ends a
    // chunked HTTP body.
    if (count == 0) return true;
    if (cupsWriteRequestData(http_.get(), static_cast<const char*>(buffer), count) != HTTP_STATUS_CONTINUE)
      return false;
    // Set only after the whole buffer was accepted, so on the server route a failed write reports
    // 0 bytes.
    written = count;
    return true;
  }

  std::int32_t DoEndDoc(bool aborted) override {
    // RawMode must answer as it did in DoBeginDoc, because it selects which of the two kinds of
    // document is closed.
    if (RawMode()) return EndRawDocument(aborted);
    return EndRenderedDocument(aborted);
  }

  void DoRelease() override { ReleaseDocument(); }

 private:
  // ------------------------------------------------------------------------------------------ helpers

  bool LoadCapabilities(TTicketPrinterRecord& device, std::string* error) override {
    cups::IppPtr request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, cups::PrinterUri(device.Name));
    cups::AddRequestedAttributes(request.get(), CapabilityAttributes());
    cups::IppResult result =
        cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), cups::PrinterResource(device.Name));
    // Failure is answered with false, not an exception, and leaves the device's record unchanged.
    // The text is written only if the caller passed a place for it.
    if (!result.Ok()) {
      if (error)
        *error = result.ServerUnavailable() ? cups::ServerUnavailableText()
                                            : DoesNotExist(device.Name);
      return false;
    }
    device.SetCapabilities(ReadCapabilities(result.response.get()));
    return true;
  }

  // The PPD's default input slot, matched to the media-source keywords (CUPS names PPD slots after them).
  // The print server does not report a PPD queue's default tray as an IPP attribute, so the PPD API, which
  // libcups marks deprecated, is the only way to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::string DriverDefaultSource(const TTicketPrinterRecord& device) override {
    // Without trays to match against, the PPD would be of no use, so the request is spared.
    if (device.Caps.Sources.empty()) return {};
    char path[1024] = "";
    time_t modified = 0;
    // With an empty path, libcups writes the PPD to a temporary file and returns its name here.
    // That file is ours to delete, on failure as well if a name was set.
    if (cupsGetPPD3(CUPS_HTTP_DEFAULT, device.Name.c_str(), &modified, path, sizeof path) != HTTP_STATUS_OK) {
      if (path[0]) ::unlink(path);
      return {};
    }
    std::string source;
    if (ppd_file_t* ppd = ppdOpenFile(path)) {
      if (ppd_option_t* option = ppdFindOption(ppd, "InputSlot")) {
        // Copied into a string of its own; defchoice lies in memory that ppdClose frees.
        const std::string choice = Folded(option->defchoice);
        for (const auto& keyword : device.Caps.Sources)
          if (Folded(keyword) == choice) {
            // The server's spelling is returned, not the PPD's, because it is later sent as
            // media-source. The first match wins, and no match leaves the result empty.
            source = keyword;
            break;
          }
      }
      ppdClose(ppd);
    }
    ::unlink(path);
    return source;
  }
#pragma GCC diagnostic pop

  std::int32_t EndRawDocument(bool aborted) {
    // A raw file is just closed and has no job id, hence 0. An aborted document keeps the bytes
    // already written.
    if (outputFd_ >= 0) {
      ::close(outputFd_);
      outputFd_ = -1;
      return 0;
    }
    if (!http_ || jobId_ <= 0) return 0;
    if (aborted) {
      CancelJob();
      return 0;
    }
    const ipp_status_t status = cupsFinishDocument(http_.get(), printerName_.c_str());
    const std::string reason = cupsLastErrorString();
    const int jobId = jobId_;
    // IPP success codes run from 0 to this one, and errors start at 0x400. A job accepted with
    // substituted attributes (code 1) therefore still counts as printed.
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
      CancelJob();
      throw EPrinter("Unable to print on printer \"" + printerName_ + "\": " + reason);
    }
    // The job is the server's now: forget it without cancelling.
    jobId_ = 0;
    http_.reset();
    return jobId;
  }

  std::int32_t EndRenderedDocument(bool aborted) {
    TCanvasBase* canvas = ExistingCanvas();
    // The output is taken before the abort test, so an aborted document leaves the canvas too and
    // is dropped with this local. Without a canvas the spool file is not open and the answer is 0.
    SpoolFile pdf = canvas ? canvas->TakeOutput() : SpoolFile();
    if (aborted || !pdf.IsOpen()) return 0;
    if (!FileName.empty()) {
      CopyToFile(pdf, FileName);
      return 0;
    }
    return SubmitCupsDocument(ticket_, pdf);
  }

  static void CopyToFile(const SpoolFile& pdf, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw EPrinter("Unable to open the output file \"" + path + "\": " + std::strerror(errno));
    std::vector<char> buffer(256 * 1024);
    bool ok = true;
    for (std::uint64_t offset = 0; ok && offset < pdf.Size();) {
      const std::size_t n = pdf.ReadAt(offset, buffer.data(), buffer.size());
      // Reading nothing before the end of the document, or a write that takes less than the whole
      // piece, ends the copy as failed.
      ok = n > 0 && ::write(fd, buffer.data(), n) == static_cast<ssize_t>(n);
      offset += n;
    }
    // close stands first so that it runs even after a failed copy; its result counts because some
    // write errors surface only there.
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw EPrinter("Unable to write the output file \"" + path + "\": " + std::strerror(errno));
  }

  // Drops the raw document in progress: the connection goes and the job is cancelled on the server.
  void CancelJob() {
    // The id is saved and the fields cleared before the request, so a second call cancels nothing.
    // The streaming connection may be in the middle of a document, so it is dropped and the cancel
    // goes over the thread's default connection.
    const int jobId = jobId_;
    http_.reset();
    jobId_ = 0;
    if (jobId > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printerName_.c_str(), jobId, 0);
  }

  void ReleaseDocument() {
    // Can be called repeatedly and when nothing is open. After a successful EndRawDocument jobId_
    // is 0, so the finished job is not cancelled here.
    if (http_ && jobId_ > 0)
      CancelJob();
    else
      http_.reset();
    jobId_ = 0;
    if (outputFd_ >= 0) {
      ::close(outputFd_);
      outputFd_ = -1;
    }
  }

  // The snapshot that the first printer list comes from; dropped once used.
  std::shared_ptr<const TCupsPrinterSnapshot> snapshot_;
  // The document in progress.
  TPrinterTicket ticket_;
  std::string printerName_;
  cups::HttpPtr http_;  // raw documents: the connection the data streams through
  // Above 0 only while the server holds a job that is still to be finished or cancelled.
  int jobId_ = 0;
  // -1 while no file is open; descriptor 0 is valid, hence the tests for >= 0.
  int outputFd_ = -1;  // raw documents to FileName
};

}  // namespace

int SubmitCupsDocument(const TPrinterTicket& ticket, const SpoolFile& pdf) {
  const std::string& printer = ticket.Printer;
  std::string error;
  cups::HttpPtr http = cups::OpenServerConnection(error);
  if (!http) throw EPrinter(cups::ServerUnavailableText());
  const int jobId = CreateJob(*http, printer, ticket.Title, &ticket);
  // Throws on every path, so the steps below need no return after it. The reason arrives as a
  // string made before the cancel request, which would otherwise overwrite the error text.
  auto fail = [&](const std::string& reason) {
    cupsCancelJob2(http.get(), printer.c_str(), jobId, 0);
    throw EPrinter("Unable to print on printer \"" + printer + "\": " + reason);
  };
  if (cupsStartDocument(http.get(), printer.c_str(), jobId, ticket.Title.c_str(), kPdfFormat, 1) !=
      HTTP_STATUS_CONTINUE)
    fail(cupsLastErrorString());
  std::vector<char> buffer(256 * 1024);
  // The PDF goes out in pieces of at most 256 KiB: one of 600 KiB takes three rounds, of 256, 256
  // and 88 KiB. A read of 0 bytes before the end cancels the job, as the offset would otherwise
  // never advance.
  for (std::uint64_t offset = 0; offset < pdf.Size();) {
    const std::size_t n = pdf.ReadAt(offset, buffer.data(), buffer.size());
    if (n == 0) fail("the document file could not be read");
    if (cupsWriteRequestData(http.get(), buffer.data(), n) != HTTP_STATUS_CONTINUE) fail(cupsLastErrorString());
    offset += n;
  }
  if (cupsFinishDocument(http.get(), printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    fail(cupsLastErrorString());
  return jobId;
}

namespace {

}  // namespace

std::unique_ptr<TPrinter> NewCupsPrinter(std::shared_ptr<const TCupsPrinterSnapshot> snapshot) {
  return std::make_unique<TCupsPrinter>(std::move(snapshot));
}

void InstallCupsPrinters() {
  SetPrinterFactory([](const std::string& queue) {
    if (!queue.empty()) {
      std::shared_ptr<const TCupsPrinterSnapshot> one = TCupsPrinterSnapshot::Take(TSnapshotDetail::Basic, queue);
      // An unknown queue gives an empty snapshot. The device is then created without one, as for
      // an empty name, and lists all queues when first needed; a known queue gives a device whose
      // first list holds just that queue.
      if (!one->Printers().empty()) return NewCupsPrinter(std::move(one));
    }
    return NewCupsPrinter();
  });
  SetPrintServer(std::make_shared<TCupsPrintServer>());
}

}  // namespace velm
