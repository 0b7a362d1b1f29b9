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
#include "printing/PrinterCanvas.h"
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
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)))
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

// Capabilities read with the printer list serve a selection made this soon after; later selections read
// them again, so that a long-lived printer list does not select with stale papers or trays.
constexpr std::chrono::seconds kFreshFor{2};

// One entry of the printer list.
class TCupsPrinterDevice : public TPrinterRecord {
 public:
  std::string Name;
  int PrinterType = 0;

  // The printer's capabilities, read with the printer list and read again on selection when older than
  // kFreshFor; SettingsReady once the current settings were set from them.
  bool Loaded = false;
  std::chrono::steady_clock::time_point LoadedAt;
  bool SettingsReady = false;
  TCupsCapabilities Caps;
  bool PpdSourceChecked = false;

  bool Fresh() const { return Loaded && std::chrono::steady_clock::now() - LoadedAt < kFreshFor; }
  void SetCapabilities(TCupsCapabilities caps,
                       std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now()) {
    Caps = std::move(caps);
    Loaded = true;
    LoadedAt = readAt;
    PpdSourceChecked = false;
  }

  // The current settings (what a driver keeps as its current settings); the printer's defaults at
  // selection.
  struct Settings {
    std::string Paper;
    // A custom size in place of Paper: its name and size (hundredths of a millimetre); empty when none.
    std::string CustomPaper;
    int CustomWidth = 0, CustomHeight = 0;
    std::string Source;
    std::string MediaType;
    bool MediaTypeChosen = false;
    int Copies = 1;
    TPrinterOrientation Orientation = TPrinterOrientation::poPortrait;
    TDuplexOption Duplex = TDuplexOption::doSimplex;
  } Current;

  void ResetSettings() {
    SettingsReady = true;
    Current = Settings{};
    Current.Paper = Caps.DefaultPaper;
    Current.Source = Caps.DefaultSource;
    Current.MediaType = Caps.DefaultMediaType;
    Current.Copies = Caps.CopiesDefault;
    Current.Orientation = OrientationFromIpp(Caps.OrientationDefault);
    Current.Duplex = DuplexFromSides(Caps.DefaultSides);
  }

  static TPrinterOrientation OrientationFromIpp(int value) {
    switch (value) {
      case 4:
        return TPrinterOrientation::poLandscape;
      case 5:
        return TPrinterOrientation::poReverseLandscape;
      case 6:
        return TPrinterOrientation::poReversePortrait;
      default:
        return TPrinterOrientation::poPortrait;
    }
  }
  static TDuplexOption DuplexFromSides(const std::string& sides) {
    if (sides == "two-sided-long-edge") return TDuplexOption::doDuplexLongEdge;
    if (sides == "two-sided-short-edge") return TDuplexOption::doDuplexShortEdge;
    return TDuplexOption::doSimplex;
  }
  static const char* SidesFromDuplex(TDuplexOption duplex) {
    switch (duplex) {
      case TDuplexOption::doDuplexLongEdge:
        return "two-sided-long-edge";
      case TDuplexOption::doDuplexShortEdge:
        return "two-sided-short-edge";
      default:
        return "one-sided";
    }
  }
};

class TCupsPrinter : public TPrinter {
 public:
  explicit TCupsPrinter(std::shared_ptr<const TCupsPrinterSnapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}
  ~TCupsPrinter() override { Destroy(); }

 protected:
  // ------------------------------------------------------------------------------------- printer list

  void DoListPrinters(std::vector<TPrinterEntry>& list) override {
    // The capabilities come with the list: selecting any printer right after needs no further request.
    std::shared_ptr<const TCupsPrinterSnapshot> snapshot = std::move(snapshot_);
    if (!snapshot) snapshot = TCupsPrinterSnapshot::Take(TSnapshotDetail::Basic);
    for (const TCupsSnapshotPrinter& printer : snapshot->Printers()) {
      auto device = std::make_unique<TCupsPrinterDevice>();
      device->Name = printer.Name;
      device->PrinterType = printer.PrinterType;
      if (printer.HasCapabilities) device->SetCapabilities(printer.Caps, snapshot->TakenAt());
      list.push_back(TPrinterEntry{printer.Name, std::move(device)});
    }
  }

  void DoClearPrinters() override {
    ReleaseDocument();
    TPrinter::DoClearPrinters();
  }

  int DoSelectPrinter(const std::string& name) override {
    auto& entries = PrinterEntries();
    int index = -1;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (EqualsIgnoreCaseAscii(entries[i].Name, name)) {
        index = static_cast<int>(i);
        break;
      }
    if (index < 0) return -1;
    if (Destroying()) return index;
    auto& device = static_cast<TCupsPrinterDevice&>(*entries[static_cast<std::size_t>(index)].Device);
    // A printer whose attributes cannot be read cannot be selected.
    if (!device.Fresh() && !Load(device, nullptr)) return -1;
    device.ResetSettings();
    return index;
  }

  // ------------------------------------------------------------------------------------------- papers

  void DoListPapers(std::vector<TNamedId>& list) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return;
    for (const auto& paper : device->Caps.Papers) list.push_back({paper.Name, paper.Id});
  }

  std::string DoGetDefaultPaperName() override {
    TCupsPrinterDevice* device = Selected();
    return device ? device->Caps.DefaultPaper : std::string();
  }

  std::string DoGetPaperName() override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return {};
    return device->Current.CustomPaper.empty() ? device->Current.Paper : device->Current.CustomPaper;
  }

  void DoSetPaperName(const std::string& name) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return;
    if (const TCupsPaper* paper = device->Caps.FindPaper(name)) {
      device->Current.Paper = paper->Name;
      device->Current.CustomPaper.clear();
    }
  }

  // A size of one of the printer's papers is that paper (with its margins); any other must lie in the
  // printer's custom range, or the print server would print it on whatever paper it finds nearest.
  bool DoSetCustomPaper(const std::string& name, std::int32_t width, std::int32_t height) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return false;
    constexpr int kSlack = 50;  // half a millimetre: Custom.4x6in is the 4x6 paper
    for (const TCupsPaper& paper : device->Caps.Papers)
      if (std::abs(paper.Width - width) <= kSlack && std::abs(paper.Height - height) <= kSlack) {
        width = paper.Width;
        height = paper.Height;
        break;
      }
    const bool isPaper =
        std::any_of(device->Caps.Papers.begin(), device->Caps.Papers.end(),
                    [&](const TCupsPaper& p) { return p.Width == width && p.Height == height; });
    if (!isPaper && !device->Caps.AcceptsCustomSize(width, height)) return false;
    device->Current.CustomPaper = name;
    device->Current.CustomWidth = width;
    device->Current.CustomHeight = height;
    return true;
  }

  int DoGetPaperRect(const std::string& name, TPaperArea& area) override {
    if (RawMode() || Printers().empty()) return -1;
    TCupsPrinterDevice* device = Selected();
    if (!device) return -1;
    const TCupsPaper* paper = device->Caps.FindPaper(name);
    TCupsPaper custom;
    if (!device->Current.CustomPaper.empty() && EqualsIgnoreCaseAscii(name, device->Current.CustomPaper)) {
      custom = CustomPaperOf(*device);
      paper = &custom;
    }
    if (!paper) return -1;
    const int xdpi = DoGetXDPI();
    const int ydpi = DoGetYDPI();
    auto x = [&](int hundredths) {
      return static_cast<std::int32_t>(RoundHalfEven(hundredths * xdpi / 2540.0));
    };
    auto y = [&](int hundredths) {
      return static_cast<std::int32_t>(RoundHalfEven(hundredths * ydpi / 2540.0));
    };
    TPaperArea portrait;
    portrait.PaperBounds = TRect{0, 0, x(paper->Width), y(paper->Height)};
    portrait.PrintableBounds = TRect{x(paper->Left), y(paper->Top), x(paper->Width) - x(paper->Right),
                                     y(paper->Height) - y(paper->Bottom)};
    area = OrientPaperArea(portrait, device->Current.Orientation);
    return 0;
  }

  // -------------------------------------------------------------------------------------------- trays

  void DoListBins(std::vector<TNamedId>& list) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return;
    std::int32_t id = 1;
    for (const auto& source : device->Caps.Sources) list.push_back({source, id++});
  }

  std::string DoGetDefaultBinName() override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return {};
    if (device->Caps.DefaultSource.empty() && !device->PpdSourceChecked) {
      device->PpdSourceChecked = true;
      device->Caps.DefaultSource = DefaultSourceFromPpd(*device);
    }
    return device->Caps.DefaultSource;
  }

  std::string DoGetBinName() override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return {};
    // No tray chosen yet: the printer takes its default tray.
    return device->Current.Source.empty() ? DoGetDefaultBinName() : device->Current.Source;
  }

  void DoSetBinName(const std::string& name) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) throw EPrinter("DoSetBinName error : unable to get current DevMode");
    for (const auto& source : device->Caps.Sources)
      if (EqualsIgnoreCaseAscii(source, name)) {
        device->Current.Source = source;
        return;
      }
    TPrinter::DoSetBinName(name);
  }

  void DoListMediaTypes(std::vector<TNamedId>& list) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return;
    std::int32_t id = 1;
    for (const auto& type : device->Caps.MediaTypes) list.push_back({type, id++});
  }

  std::string DoGetMediaTypeName() override {
    TCupsPrinterDevice* device = Selected();
    return device ? device->Current.MediaType : std::string();
  }

  void DoSetMediaTypeName(const std::string& name) override {
    TCupsPrinterDevice* device = Selected();
    if (!device) return;
    for (const auto& type : device->Caps.MediaTypes)
      if (EqualsIgnoreCaseAscii(type, name)) {
        device->Current.MediaType = type;
        device->Current.MediaTypeChosen = true;
      }
  }

  // -------------------------------------------------------------------- copies, orientation, duplex

  int DoGetCopies() override {
    TCupsPrinterDevice* device = Selected();
    return device && device->Current.Copies > 0 ? device->Current.Copies : 1;
  }

  void DoSetCopies(int value) override {
    if (TCupsPrinterDevice* device = Selected(); device && value > 0) device->Current.Copies = value;
  }

  TPrinterOrientation DoGetOrientation() override {
    TCupsPrinterDevice* device = Selected();
    return device ? device->Current.Orientation : TPrinterOrientation::poPortrait;
  }

  // The settings keep what a printer's settings record holds: portrait or landscape only (a reverse
  // orientation is stored as the other one: reverse landscape as portrait, reverse portrait as landscape),
  // and the two-sided binding in terms of the sheet, so a page's long edge in any orientation but portrait
  // is the sheet's short edge.
  void DoSetOrientation(TPrinterOrientation value) override {
    if (value == TPrinterOrientation::poReverseLandscape) value = TPrinterOrientation::poPortrait;
    if (value == TPrinterOrientation::poReversePortrait) value = TPrinterOrientation::poLandscape;
    if (TCupsPrinterDevice* device = Selected()) device->Current.Orientation = value;
  }

  // Between the page's binding and the sheet's (the same mapping both ways).
  static TDuplexOption SheetDuplex(TDuplexOption value, TPrinterOrientation orientation) {
    if (orientation == TPrinterOrientation::poPortrait) return value;
    if (value == TDuplexOption::doDuplexLongEdge) return TDuplexOption::doDuplexShortEdge;
    if (value == TDuplexOption::doDuplexShortEdge) return TDuplexOption::doDuplexLongEdge;
    return value;
  }

  TDuplexOption DoGetDuplex() override {
    TCupsPrinterDevice* device = Selected();
    return device ? SheetDuplex(device->Current.Duplex, device->Current.Orientation)
                  : TDuplexOption::doSimplex;
  }

  TDuplexOption DoGetDefaultDuplex() override {
    TCupsPrinterDevice* device = Selected();
    return device ? SheetDuplex(TCupsPrinterDevice::DuplexFromSides(device->Caps.DefaultSides),
                                device->Current.Orientation)
                  : TDuplexOption::doSimplex;
  }

  void DoSetDuplex(TDuplexOption value) override {
    if (TCupsPrinterDevice* device = Selected())
      device->Current.Duplex = SheetDuplex(value, device->Current.Orientation);
  }

  // ----------------------------------------------------------------------------------- printer facts

  int DoGetXDPI() override { return Resolution(true); }
  int DoGetYDPI() override { return Resolution(false); }

  TPrinterType DoGetPrinterType() override {
    const TPrinterEntry* entry = SelectedEntry();
    if (!entry) return TPrinterType::ptLocal;
    const int type = static_cast<const TCupsPrinterDevice&>(*entry->Device).PrinterType;
    return (type & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) ? TPrinterType::ptNetwork
                                                                    : TPrinterType::ptLocal;
  }

  TPrinterState DoGetPrinterState() override {
    const TPrinterEntry* entry = SelectedEntry();
    if (!entry) return TPrinterState::psNoHandle;
    cups::IppPtr request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, cups::PrinterUri(entry->Name));
    cups::AddRequestedAttributes(request.get(), {"printer-state", "queued-job-count"});
    cups::IppResult result =
        cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), cups::PrinterResource(entry->Name));
    if (!result.Ok()) throw EPrinter("GetPrinterState failed : " + result.message);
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

  bool DoCanPrint() override { return DoGetPrinterState() != TPrinterState::psStopped; }

  bool DoCanRenderCopies() override {
    if (Printers().empty()) return true;
    TCupsPrinterDevice* device = Selected();
    return !device || device->Caps.CopiesMax > 1;
  }

  void DoListFonts(std::vector<std::string>& list) override {
    // The device prints with the machine's fonts; without fontconfig it knows none.
    try {
      list = ListFontFamilies();
    } catch (const std::exception&) {
      list.clear();
    }
  }

  TCanvasClass DoDefaultCanvasClass() override {
    return [](TPrinter& printer) { return std::make_unique<TPrinterCanvas>(printer); };
  }

  // ---------------------------------------------------------------------------------------- documents

  void DoBeginDoc() override {
    ReleaseDocument();
    if (!FileName.empty()) {
      if (RawMode()) {
        outputFd_ = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outputFd_ < 0)
          throw EPrinter("Unable to open the output file \"" + FileName + "\": " + std::strerror(errno));
      }
      return;
    }
    if (Printers().empty()) throw EPrinter("No printers defined!");
    TCupsPrinterDevice& device = RequireSelected();
    // The settings at the start are the document's (a job has one paper, tray and sides).
    ticket_ = device.Current;
    ticketCaps_ = device.Caps;
    printerName_ = device.Name;
    if (!RawMode()) return;

    const std::string type = UpperAscii(DataType);
    const bool autoTyped = type == "AUTO";
    if (!type.empty() && type != "RAW" && type != "XPS_PASS" && !autoTyped)
      throw EPrinter("The data type \"" + DataType + "\" is not supported for raw documents");
    std::string error;
    http_ = cups::OpenServerConnection(error);
    if (!http_) throw EPrinter(cups::ServerUnavailableText());
    jobId_ = CreateJob(*http_, device.Name, /*rendered=*/false);
    if (cupsStartDocument(http_.get(), device.Name.c_str(), jobId_, Title.c_str(),
                          autoTyped ? kAutoFormat : kRawFormat, 1) != HTTP_STATUS_CONTINUE) {
      const std::string reason = cupsLastErrorString();
      CancelJob();
      throw EPrinter("Unable to start a document on printer \"" + device.Name + "\": " + reason);
    }
  }

  bool DoWrite(const void* buffer, std::size_t count, std::size_t& written) override {
    written = 0;
    if (outputFd_ >= 0) {
      const char* bytes = static_cast<const char*>(buffer);
      while (written < count) {
        const ssize_t n = ::write(outputFd_, bytes + written, count - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
      }
      return true;
    }
    if (!http_ || jobId_ <= 0) return false;
    if (count == 0) return true;
    if (cupsWriteRequestData(http_.get(), static_cast<const char*>(buffer), count) != HTTP_STATUS_CONTINUE)
      return false;
    written = count;
    return true;
  }

  std::int32_t DoEndDoc(bool aborted) override {
    if (RawMode()) return EndRawDocument(aborted);
    return EndRenderedDocument(aborted);
  }

  void DoRelease() override { ReleaseDocument(); }

 private:
  // ------------------------------------------------------------------------------------------ helpers

  TCupsPrinterDevice* Selected() {
    const TPrinterEntry* entry = SelectedEntry();
    if (!entry) return nullptr;
    auto& device = static_cast<TCupsPrinterDevice&>(*entry->Device);
    // The first printer is selected without asking the device when the list is filled: set it up now.
    if (!device.SettingsReady) {
      std::string error;
      if (!device.Fresh() && !Load(device, &error)) throw EPrinter(error);
      device.ResetSettings();
    }
    return &device;
  }

  // The custom size as a paper: the margins of a paper of that size, else the printer's smallest.
  static TCupsPaper CustomPaperOf(const TCupsPrinterDevice& device) {
    const auto& s = device.Current;
    for (const TCupsPaper& paper : device.Caps.Papers)
      if (paper.Width == s.CustomWidth && paper.Height == s.CustomHeight) return paper;
    TCupsPaper paper;
    paper.Name = s.CustomPaper;
    paper.Width = s.CustomWidth;
    paper.Height = s.CustomHeight;
    paper.Left = device.Caps.CustomLeft;
    paper.Top = device.Caps.CustomTop;
    paper.Right = device.Caps.CustomRight;
    paper.Bottom = device.Caps.CustomBottom;
    return paper;
  }

  TCupsPrinterDevice& RequireSelected() {
    TCupsPrinterDevice* device = Selected();
    if (!device) throw EPrinter("No printers defined!");
    return *device;
  }

  // Reads the printer's capabilities again.
  bool Load(TCupsPrinterDevice& device, std::string* error) {
    cups::IppPtr request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, cups::PrinterUri(device.Name));
    cups::AddRequestedAttributes(request.get(), CapabilityAttributes());
    cups::IppResult result =
        cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), cups::PrinterResource(device.Name));
    if (!result.Ok()) {
      if (error)
        *error = result.ServerUnavailable() ? cups::ServerUnavailableText()
                                            : DoesNotExist(device.Name);
      return false;
    }
    device.SetCapabilities(ReadCapabilities(result.response.get()));
    return true;
  }

  int Resolution(bool horizontal) {
    if (RawMode() || Printers().empty()) return 72;
    TCupsPrinterDevice* device = Selected();
    if (!device) return 72;
    const int dpi = horizontal ? device->Caps.XDpi : device->Caps.YDpi;
    // Queues that report no resolution (raw queues, some drivers) are drawn for a common laser resolution.
    return dpi > 0 ? dpi : 300;
  }

  // The PPD's default input slot, matched to the media-source keywords (CUPS names PPD slots after them).
  // The print server does not report a PPD queue's default tray as an IPP attribute, so the PPD API, which
  // libcups marks deprecated, is the only way to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::string DefaultSourceFromPpd(const TCupsPrinterDevice& device) {
    if (device.Caps.Sources.empty()) return {};
    char path[1024] = "";
    time_t modified = 0;
    if (cupsGetPPD3(CUPS_HTTP_DEFAULT, device.Name.c_str(), &modified, path, sizeof path) != HTTP_STATUS_OK) {
      if (path[0]) ::unlink(path);
      return {};
    }
    std::string source;
    if (ppd_file_t* ppd = ppdOpenFile(path)) {
      if (ppd_option_t* option = ppdFindOption(ppd, "InputSlot")) {
        const std::string choice = Folded(option->defchoice);
        for (const auto& keyword : device.Caps.Sources)
          if (Folded(keyword) == choice) {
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

  // Create-Job with the document's job attributes; answers the job id or throws EPrinter.
  int CreateJob(http_t& http, const std::string& name, bool rendered) {
    cups::IppPtr request = cups::NewRequest(IPP_OP_CREATE_JOB, cups::PrinterUri(name));
    if (!Title.empty())
      ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, Title.c_str());
    // A raw document carries its copies in its data; the print server makes the copies of rendered ones.
    if (rendered) {
      if (ticket_.Copies > 1)
        ippAddInteger(request.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", ticket_.Copies);
      const TCupsPaper* paper = ticketCaps_.FindPaper(ticket_.Paper);
      TCupsPaper custom;
      if (!ticket_.CustomPaper.empty()) {
        custom.Width = ticket_.CustomWidth;
        custom.Height = ticket_.CustomHeight;
        paper = &custom;
      }
      const bool hasSource = !ticket_.Source.empty();
      if (paper || hasSource) {
        cups::IppPtr col(ippNew());
        if (paper) {
          cups::IppPtr size(ippNew());
          ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", paper->Width);
          ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", paper->Height);
          ippAddCollection(col.get(), IPP_TAG_ZERO, "media-size", size.get());
        }
        if (hasSource)
          ippAddString(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr,
                       ticket_.Source.c_str());
        if (ticket_.MediaTypeChosen && !ticket_.MediaType.empty())
          ippAddString(col.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr,
                       ticket_.MediaType.c_str());
        ippAddCollection(request.get(), IPP_TAG_JOB, "media-col", col.get());
      }
      if (!ticketCaps_.Sides.empty()) {
        const std::string sides = TCupsPrinterDevice::SidesFromDuplex(ticket_.Duplex);
        if (std::find(ticketCaps_.Sides.begin(), ticketCaps_.Sides.end(), sides) != ticketCaps_.Sides.end())
          ippAddString(request.get(), IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, sides.c_str());
      }
    }
    cups::IppResult result = cups::DoRequest(&http, std::move(request), cups::PrinterResource(name));
    const int jobId = cups::Integer(result.response.get(), "job-id");
    if (!result.Ok() || jobId <= 0) {
      if (result.status == IPP_STATUS_ERROR_NOT_FOUND) throw EPrinter(DoesNotExist(name));
      if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText());
      throw EPrinter("Unable to print on printer \"" + name + "\": " + result.message);
    }
    return jobId;
  }

  std::int32_t EndRawDocument(bool aborted) {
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
    TPrinterCanvas* canvas = ExistingCanvas();
    SpoolFile pdf = canvas ? canvas->TakeOutput() : SpoolFile();
    if (aborted || !pdf.IsOpen()) return 0;
    if (!FileName.empty()) {
      CopyToFile(pdf, FileName);
      return 0;
    }
    std::string error;
    cups::HttpPtr http = cups::OpenServerConnection(error);
    if (!http) throw EPrinter(cups::ServerUnavailableText());
    const int jobId = CreateJob(*http, printerName_, /*rendered=*/true);
    auto fail = [&](const std::string& reason) {
      cupsCancelJob2(http.get(), printerName_.c_str(), jobId, 0);
      throw EPrinter("Unable to print on printer \"" + printerName_ + "\": " + reason);
    };
    if (cupsStartDocument(http.get(), printerName_.c_str(), jobId, Title.c_str(), kPdfFormat, 1) !=
        HTTP_STATUS_CONTINUE)
      fail(cupsLastErrorString());
    std::vector<char> buffer(256 * 1024);
    for (std::uint64_t offset = 0; offset < pdf.Size();) {
      const std::size_t n = pdf.ReadAt(offset, buffer.data(), buffer.size());
      if (n == 0) fail("the document file could not be read");
      if (cupsWriteRequestData(http.get(), buffer.data(), n) != HTTP_STATUS_CONTINUE)
        fail(cupsLastErrorString());
      offset += n;
    }
    if (cupsFinishDocument(http.get(), printerName_.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
      fail(cupsLastErrorString());
    return jobId;
  }

  static void CopyToFile(const SpoolFile& pdf, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw EPrinter("Unable to open the output file \"" + path + "\": " + std::strerror(errno));
    std::vector<char> buffer(256 * 1024);
    bool ok = true;
    for (std::uint64_t offset = 0; ok && offset < pdf.Size();) {
      const std::size_t n = pdf.ReadAt(offset, buffer.data(), buffer.size());
      ok = n > 0 && ::write(fd, buffer.data(), n) == static_cast<ssize_t>(n);
      offset += n;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw EPrinter("Unable to write the output file \"" + path + "\": " + std::strerror(errno));
  }

  // Drops the raw document in progress: the connection goes and the job is cancelled on the server.
  void CancelJob() {
    const int jobId = jobId_;
    http_.reset();
    jobId_ = 0;
    if (jobId > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printerName_.c_str(), jobId, 0);
  }

  void ReleaseDocument() {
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
  TCupsPrinterDevice::Settings ticket_;
  TCupsCapabilities ticketCaps_;
  std::string printerName_;
  cups::HttpPtr http_;  // raw documents: the connection the data streams through
  int jobId_ = 0;
  int outputFd_ = -1;  // raw documents to FileName
};

}  // namespace

std::unique_ptr<TPrinter> NewCupsPrinter(std::shared_ptr<const TCupsPrinterSnapshot> snapshot) {
  return std::make_unique<TCupsPrinter>(std::move(snapshot));
}

void InstallCupsPrinters() {
  SetPrinterFactory([] { return NewCupsPrinter(); });
  SetPrintServer(std::make_shared<TCupsPrintServer>());
}

}  // namespace velm
