#include "printing/cups/CupsSpooler.h"

#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/HarUtils.h"
#include "printing/HarPrinters.h"
#include "printing/cups/CupsCapabilities.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsPrinterSnapshot.h"

namespace velm {

namespace {

// A reason without its severity suffix ("media-empty-error" -> "media-empty").
std::string BareReason(const std::string& reason) {
  for (const char* suffix : {"-error", "-warning", "-report"}) {
    const std::size_t length = std::strlen(suffix);
    if (reason.size() > length && reason.compare(reason.size() - length, length, suffix) == 0)
      return reason.substr(0, reason.size() - length);
  }
  return reason;
}

bool HasReason(const std::vector<std::string>& reasons, std::initializer_list<const char*> names) {
  for (const auto& reason : reasons) {
    const std::string bare = BareReason(reason);
    for (const char* name : names)
      if (bare == name) return true;
  }
  return false;
}

bool AnyErrorReason(const std::vector<std::string>& reasons) {
  return std::any_of(reasons.begin(), reasons.end(), [](const std::string& reason) {
    return reason.size() > 6 && reason.compare(reason.size() - 6, 6, "-error") == 0;
  });
}

// CIM DetectedErrorState: 2 no error, 3 low paper, 4 no paper, 5 low toner, 6 no toner, 7 door open,
// 8 jammed, 9 offline, 11 output bin full, 1 other.
std::uint16_t DetectedErrorState(const std::vector<std::string>& reasons) {
  if (HasReason(reasons, {"media-jam"})) return 8;
  if (HasReason(reasons, {"media-empty", "media-needed"})) return 4;
  if (HasReason(reasons, {"door-open", "cover-open"})) return 7;
  if (HasReason(reasons, {"toner-empty", "marker-supply-empty"})) return 6;
  if (HasReason(reasons, {"offline"})) return 9;
  if (HasReason(reasons, {"output-area-full"})) return 11;
  if (HasReason(reasons, {"media-low"})) return 3;
  if (HasReason(reasons, {"toner-low", "marker-supply-low"})) return 5;
  return AnyErrorReason(reasons) ? 1 : 2;
}

std::string UriHost(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return {};
  return host;
}

// A request that failed for another reason than an unknown printer.
[[noreturn]] void ThrowUnavailable(const cups::IppResult& result) {
  if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText());
  throw EPrinter("The print server refused the request: " + result.message);
}

}  // namespace

std::uint32_t IppPrinterStatusBits(int printerState, const std::vector<std::string>& reasons) {
  std::uint32_t bits = 0;
  if (printerState == IPP_PSTATE_STOPPED || HasReason(reasons, {"paused", "moving-to-paused"}))
    bits |= 0x1;                                                                    // PAUSED
  if (printerState == IPP_PSTATE_PROCESSING) bits |= 0x400;                         // PRINTING
  if (HasReason(reasons, {"media-jam"})) bits |= 0x8;                               // PAPER_JAM
  if (HasReason(reasons, {"media-empty", "media-needed"})) bits |= 0x10;            // PAPER_OUT
  if (HasReason(reasons, {"offline"})) bits |= 0x80;                                // OFFLINE
  if (HasReason(reasons, {"output-area-full"})) bits |= 0x800;                      // OUTPUT_BIN_FULL
  if (HasReason(reasons, {"toner-low", "marker-supply-low"})) bits |= 0x20000;      // TONER_LOW
  if (HasReason(reasons, {"toner-empty", "marker-supply-empty"})) bits |= 0x40000;  // NO_TONER
  if (HasReason(reasons, {"door-open", "cover-open"})) bits |= 0x400000;            // DOOR_OPEN
  if (AnyErrorReason(reasons)) bits |= 0x2;                                         // ERROR
  return bits;
}

const std::vector<const char*>& PrinterRecordAttributes(TRecordDetail detail) {
  static const std::vector<const char*> basic = {
      "printer-name",           "printer-type", "printer-is-shared", "printer-state",
      "printer-make-and-model", "device-uri",   "sides-supported"};
  if (detail == TRecordDetail::Basic) return basic;
  static const std::vector<const char*> names = [] {
    std::vector<const char*> list = {"printer-name",
                                     "printer-type",
                                     "printer-is-shared",
                                     "printer-state",
                                     "printer-state-reasons",
                                     "printer-state-message",
                                     "printer-is-accepting-jobs",
                                     "printer-info",
                                     "printer-location",
                                     "printer-make-and-model",
                                     "printer-device-id",
                                     "device-uri",
                                     "job-sheets-supported",
                                     "job-sheets-default",
                                     "pages-per-minute",
                                     "color-supported",
                                     "multiple-document-handling-supported",
                                     "charset-supported",
                                     "charset-configured",
                                     "natural-language-configured",
                                     "generated-natural-language-supported",
                                     "document-format-supported",
                                     "document-format-default",
                                     "number-up-default",
                                     "number-up-supported",
                                     "job-priority-default",
                                     "job-k-octets-supported",
                                     "media-ready",
                                     "queued-job-count"};
    for (const char* name : CapabilityAttributes())
      if (std::find_if(list.begin(), list.end(), [&](const char* n) { return !std::strcmp(n, name); }) ==
          list.end())
        list.push_back(name);
    return list;
  }();
  return names;
}

// How a printer record is filled on CUPS. Each field takes the IPP attribute of the same meaning; the
// fields that have none on CUPS stay null: Availability, ConfigManagerErrorCode, ConfigManagerUserConfig,
// CreationClassName, CurrentCapabilities, CurrentLanguage, CurrentMimeType, DefaultCapabilities,
// DefaultLanguage, DoCompleteFirst, EnableBIDI, EnableDevQueryPrint, ErrorCleared,
// ExtendedDetectedErrorState, Hidden, InstallDate, KeepPrintedJobs, LanguagesSupported, LastErrorCode,
// MarkingTechnology, PaperSizesSupported, Parameters, PowerManagementCapabilities,
// PowerManagementSupported, PrintProcessor, Priority, StartTime, Status, SystemCreationClassName,
// TimeOfLastReset, UntilTime.
//
// The fields and their sources:
//   Caption, DeviceID, Name                printer-name
//   IsDefault                              the user's default printer (LPDEST, lpoptions, the server's)
//   Comment, Description                   printer-info (the queue's description)
//   Location                               printer-location
//   DriverName                             printer-make-and-model
//   PNPDeviceID                            printer-device-id (the IEEE 1284 device id), when reported
//   PortName                               device-uri without user name and password
//   ServerName                             the host of device-uri, for network printers
//   SystemName                             this computer's host name
//   Local, Network                         printer-type: remote and discovered queues are network ones
//   Shared, ShareName                      printer-is-shared; the share name is the queue name
//   Queued, SpoolEnabled / Direct          true / false: the server always spools
//   RawOnly                                a raw queue (make and model "Local Raw Printer")
//   WorkOffline                            printer-state stopped (jobs queue but do not print)
//   PrinterState                           printer-state and its reasons as status bits
//   PrinterStatus, ExtendedPrinterStatus   printer-state: 3 idle, 4 printing, 6 stopped, 7 offline
//   DetectedErrorState                     printer-state-reasons (jam, paper, door, toner, offline, ...)
//   ErrorInformation                       printer-state-reasons other than "none"
//   ErrorDescription                       printer-state-message while a reason is an error
//   StatusInfo                             3 enabled (accepting jobs, not stopped), else 4 disabled
//   JobCountSinceLastReset                 queued-job-count
//   Attributes                             the flags above as bits: queued 0x1, default 0x4, shared 0x8,
//                                          network 0x10, local 0x40, work offline 0x400, raw only 0x1000
//   AvailableJobSheets, SeparatorFile      job-sheets-supported; job-sheets-default unless "none"
//   AveragePagesPerMinute                  pages-per-minute
//   Capabilities, CapabilityDescriptions   4 "Copies" (copies-supported above 1), 2 "Color"
//                                          (color-supported), 3 "Duplex" (two-sided sides-supported),
//                                          5 "Collate" (collated copies in multiple-document-handling)
//   CharSetsSupported, CurrentCharSet      charset-supported, charset-configured
//   CurrentNaturalLanguage                 natural-language-configured
//   NaturalLanguagesSupported              generated-natural-language-supported
//   DefaultMimeType, PrintJobDataType      document-format-default
//   MimeTypesSupported                     document-format-supported
//   DefaultCopies, MaxCopies               copies-default, upper bound of copies-supported
//   DefaultNumberUp, MaxNumberUp           number-up-default, largest number-up-supported
//   DefaultPriority                        job-priority-default
//   MaxSizeSupported                       upper bound of job-k-octets-supported (kilobytes)
//   DefaultPaperType, CurrentPaperType     media-default, the first of media-ready
//   PaperTypesAvailable                    media-type-supported
//   PrinterPaperNames                      the paper names of the printer device layer
//   HorizontalResolution, VerticalResolution  printer-resolution-default
TExtendedInfoPrinter PrinterRecordFromAttributes(ipp_t* a, bool isDefault, TRecordDetail detail,
                                                 const TCupsCapabilities* known) {
  TExtendedInfoPrinter r;
  const std::string name = cups::String(a, "printer-name");
  const int type = cups::Integer(a, "printer-type");
  const int state = cups::Integer(a, "printer-state", IPP_PSTATE_IDLE);
  std::vector<std::string> reasons = cups::Strings(a, "printer-state-reasons");
  std::erase(reasons, std::string("none"));
  const std::string makeAndModel = cups::String(a, "printer-make-and-model");
  const std::string deviceUri = cups::String(a, "device-uri");
  const bool network = (type & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) != 0;
  const bool shared = cups::Boolean(a, "printer-is-shared");
  const bool stopped = state == IPP_PSTATE_STOPPED;
  const bool rawOnly = makeAndModel == "Local Raw Printer";

  r.Caption = name;
  r.DeviceID = name;
  r.Name = name;
  r.IsDefault = isDefault;
  if (!deviceUri.empty()) r.PortName = cups::WithoutCredentials(deviceUri);
  if (network && !deviceUri.empty()) r.ServerName = UriHost(deviceUri);
  r.Local = !network;
  r.Network = network;
  r.Shared = shared;
  if (shared) r.ShareName = name;
  r.Queued = true;
  r.SpoolEnabled = true;
  r.Direct = false;
  r.RawOnly = rawOnly;
  r.WorkOffline = stopped;
  std::uint32_t attributes = 0x1;  // queued
  if (isDefault) attributes |= 0x4;
  if (shared) attributes |= 0x8;
  attributes |= network ? 0x10 : 0x40;
  if (stopped) attributes |= 0x400;
  if (rawOnly) attributes |= 0x1000;
  r.Attributes = attributes;
  const std::vector<std::string> sides = cups::Strings(a, "sides-supported");
  const bool duplex = std::any_of(sides.begin(), sides.end(),
                                  [](const std::string& s) { return StartsWith(s, "two-sided"); });
  if (detail == TRecordDetail::Basic) {
    r.Capabilities = duplex ? std::vector<std::uint16_t>{3} : std::vector<std::uint16_t>{};
    r.CapabilityDescriptions = duplex ? std::vector<std::string>{"Duplex"} : std::vector<std::string>{};
    return r;
  }

  const TCupsCapabilities caps = known ? *known : ReadCapabilities(a);
  r.Comment = cups::String(a, "printer-info");
  r.Description = cups::String(a, "printer-info");
  r.Location = cups::String(a, "printer-location");
  r.DriverName = makeAndModel;
  if (const std::string id = cups::String(a, "printer-device-id"); !id.empty()) r.PNPDeviceID = id;
  r.SystemName = GetHostName();
  r.PrinterState = IppPrinterStatusBits(state, reasons);
  const std::uint16_t status = HasReason(reasons, {"offline"})  ? 7
                               : stopped                        ? 6
                               : state == IPP_PSTATE_PROCESSING ? 4
                                                                : 3;
  r.PrinterStatus = status;
  r.ExtendedPrinterStatus = status;
  r.DetectedErrorState = DetectedErrorState(reasons);
  r.ErrorInformation = reasons;
  if (AnyErrorReason(reasons)) r.ErrorDescription = cups::String(a, "printer-state-message");
  r.StatusInfo =
      static_cast<std::uint16_t>(cups::Boolean(a, "printer-is-accepting-jobs", true) && !stopped ? 3 : 4);
  r.JobCountSinceLastReset = static_cast<std::uint32_t>(std::max(0, cups::Integer(a, "queued-job-count")));

  if (cups::Has(a, "job-sheets-supported")) r.AvailableJobSheets = cups::Strings(a, "job-sheets-supported");
  const std::string sheet = cups::String(a, "job-sheets-default");
  if (!sheet.empty() && sheet != "none") r.SeparatorFile = sheet;
  if (cups::Has(a, "pages-per-minute"))
    r.AveragePagesPerMinute = static_cast<std::uint32_t>(cups::Integer(a, "pages-per-minute"));

  std::vector<std::uint16_t> capabilities;
  std::vector<std::string> descriptions;
  auto capability = [&](std::uint16_t code, const char* text) {
    capabilities.push_back(code);
    descriptions.emplace_back(text);
  };
  if (caps.CopiesMax > 1) capability(4, "Copies");
  if (cups::Boolean(a, "color-supported")) capability(2, "Color");
  if (duplex) capability(3, "Duplex");
  const auto handling = cups::Strings(a, "multiple-document-handling-supported");
  if (std::find(handling.begin(), handling.end(), "separate-documents-collated-copies") != handling.end())
    capability(5, "Collate");
  r.Capabilities = capabilities;
  r.CapabilityDescriptions = descriptions;

  if (cups::Has(a, "charset-supported")) r.CharSetsSupported = cups::Strings(a, "charset-supported");
  if (cups::Has(a, "charset-configured")) r.CurrentCharSet = cups::String(a, "charset-configured");
  if (cups::Has(a, "natural-language-configured"))
    r.CurrentNaturalLanguage = cups::String(a, "natural-language-configured");
  if (cups::Has(a, "generated-natural-language-supported"))
    r.NaturalLanguagesSupported = cups::Strings(a, "generated-natural-language-supported");
  if (cups::Has(a, "document-format-default")) {
    r.DefaultMimeType = cups::String(a, "document-format-default");
    r.PrintJobDataType = cups::String(a, "document-format-default");
  }
  if (cups::Has(a, "document-format-supported"))
    r.MimeTypesSupported = cups::Strings(a, "document-format-supported");
  r.DefaultCopies = static_cast<std::uint32_t>(caps.CopiesDefault);
  r.MaxCopies = static_cast<std::uint32_t>(caps.CopiesMax);
  if (cups::Has(a, "number-up-default"))
    r.DefaultNumberUp = static_cast<std::uint32_t>(cups::Integer(a, "number-up-default"));
  if (cups::Has(a, "number-up-supported"))
    r.MaxNumberUp = static_cast<std::uint32_t>(cups::RangeUpper(a, "number-up-supported"));
  if (cups::Has(a, "job-priority-default"))
    r.DefaultPriority = static_cast<std::uint32_t>(cups::Integer(a, "job-priority-default"));
  if (const int limit = cups::RangeUpper(a, "job-k-octets-supported"); limit > 0)
    r.MaxSizeSupported = static_cast<std::uint32_t>(limit);
  if (cups::Has(a, "media-default")) r.DefaultPaperType = cups::String(a, "media-default");
  if (cups::Has(a, "media-ready")) r.CurrentPaperType = cups::String(a, "media-ready");
  if (cups::Has(a, "media-type-supported")) r.PaperTypesAvailable = cups::Strings(a, "media-type-supported");

  // The paper names pages see, as the printer device lists them: the fallback papers without sizes.
  std::vector<std::string> papers;
  for (const auto& paper : caps.Papers) papers.push_back(paper.Name);
  if (papers.empty())
    for (const auto& paper : TPaperSize::FallbackPapers()) papers.push_back(paper.PaperName);
  r.PrinterPaperNames = papers;
  if (caps.XDpi > 0) {
    r.HorizontalResolution = static_cast<std::uint32_t>(caps.XDpi);
    r.VerticalResolution = static_cast<std::uint32_t>(caps.YDpi);
  }
  return r;
}

std::vector<TExtendedInfoPrinter> QueryPrinterRecords(const std::string& name, TRecordDetail detail) {
  return TCupsPrinterSnapshot::Take(
             detail == TRecordDetail::Full ? TSnapshotDetail::Full : TSnapshotDetail::Basic, name)
      ->Records();
}

std::string PrintServerAddress() { return cups::ServerAddress(); }

std::string GetPrinterDriverName(const std::string& printerName) {
  if (printerName.empty()) return {};
  cups::IppPtr request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, cups::PrinterUri(printerName));
  cups::AddRequestedAttributes(request.get(), {"printer-make-and-model"});
  cups::IppResult result =
      cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), cups::PrinterResource(printerName));
  if (!result.Ok()) {
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) return {};
    ThrowUnavailable(result);
  }
  return cups::String(result.response.get(), "printer-make-and-model");
}

int GetPrinterDriverVersion(const std::string& driverName) {
  // CUPS names the drivers it generates for driverless printers "<model> - IPP Everywhere"; the
  // cups-filters generator says "driverless".
  const std::string lower = LowerAscii(driverName);
  if (lower.find("ipp everywhere") != std::string::npos || lower.find("driverless") != std::string::npos)
    return 4;
  return 3;
}

int FindPrintJobId(const std::string& documentName) {
  if (documentName.empty()) return 0;
  cups::IppPtr request = cups::NewRequest(IPP_OP_GET_JOBS, "ipp://localhost/");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  cups::AddRequestedAttributes(request.get(), {"job-id", "job-name"});
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/");
  if (!result.Ok()) {
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) return 0;
    ThrowUnavailable(result);
  }
  int found = 0;
  int id = 0;
  std::string jobName;
  auto flush = [&] {
    if (id > found && jobName.find(documentName) != std::string::npos) found = id;
    id = 0;
    jobName.clear();
  };
  ipp_t* response = result.response.get();
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    const char* attrName = ippGetName(attr);
    if (!attrName) {
      flush();
      continue;
    }
    if (!std::strcmp(attrName, "job-id")) id = ippGetInteger(attr, 0);
    if (!std::strcmp(attrName, "job-name")) jobName = ippGetString(attr, 0, nullptr);
  }
  flush();
  return found;
}

}  // namespace velm
