#include "printing/cups/CupsPrinterSnapshot.h"

#include <algorithm>
#include <cstring>

#include "common/HarUtils.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsPrinters.h"
#include "printing/cups/CupsSpooler.h"
#include "printing/cups/PrinterIcons.h"

namespace velm {

namespace {

void AddUnique(std::vector<const char*>& list, const std::vector<const char*>& more) {
  for (const char* name : more)
    if (std::none_of(list.begin(), list.end(), [&](const char* n) { return !std::strcmp(n, name); }))
      list.push_back(name);
}

// What one request asks for: the names, what devices and icons need, and the record's attributes.
std::vector<const char*> SnapshotAttributes(TSnapshotDetail detail) {
  std::vector<const char*> names = {"printer-name", "printer-type", "device-uri", "printer-icons"};
  if (detail != TSnapshotDetail::Names) AddUnique(names, CapabilityAttributes());
  if (detail == TSnapshotDetail::Basic) AddUnique(names, PrinterRecordAttributes(TRecordDetail::Basic));
  if (detail == TSnapshotDetail::Full) AddUnique(names, PrinterRecordAttributes(TRecordDetail::Full));
  return names;
}

}  // namespace

std::shared_ptr<const TCupsPrinterSnapshot> TCupsPrinterSnapshot::Take(TSnapshotDetail detail,
                                                                       const std::string& name) {
  auto snapshot = std::make_shared<TCupsPrinterSnapshot>();
  snapshot->detail_ = detail;
  const bool one = !name.empty();
  cups::IppPtr request = cups::NewRequest(one ? IPP_OP_GET_PRINTER_ATTRIBUTES : IPP_OP_CUPS_GET_PRINTERS,
                                          one ? cups::PrinterUri(name) : std::string());
  cups::AddRequestedAttributes(request.get(), SnapshotAttributes(detail));
  cups::IppResult result =
      cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), one ? cups::PrinterResource(name) : "/");
  snapshot->takenAt_ = std::chrono::steady_clock::now();
  if (!result.Ok()) {
    // A server without queues (or without this one) answers "not found"; no answer means it is not there.
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) return snapshot;
    if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText());
    throw EPrinter("Unable to list the printers: " + result.message);
  }
  // The default destination as lp sees it: LPDEST / PRINTER, the user's lpoptions, then the server's.
  const std::string defaultPrinter = cups::DefaultPrinterName();

  cups::ForEachPrinterGroup(result.response.get(), [&](ipp_t* group) {
    TCupsSnapshotPrinter printer;
    printer.Name = cups::String(group, "printer-name");
    if (printer.Name.empty()) return;
    printer.PrinterType = cups::Integer(group, "printer-type");
    printer.DeviceUri = cups::String(group, "device-uri");
    printer.IconUris = cups::Strings(group, "printer-icons");
    if (detail != TSnapshotDetail::Names) {
      printer.Caps = ReadCapabilities(group);
      printer.HasCapabilities = true;
    }
    const bool isDefault = !defaultPrinter.empty() && EqualsIgnoreCaseAscii(printer.Name, defaultPrinter);
    TExtendedInfoPrinter record;
    if (detail == TSnapshotDetail::Names) {
      record.Caption = printer.Name;
      record.Name = printer.Name;
      record.DeviceID = printer.Name;
      record.IsDefault = isDefault;
    } else {
      record = PrinterRecordFromAttributes(
          group, isDefault, detail == TSnapshotDetail::Full ? TRecordDetail::Full : TRecordDetail::Basic,
          &printer.Caps);
    }
    // The default printer comes first, as in every printer list of the agent.
    const auto at = isDefault ? 0 : snapshot->names_.size();
    snapshot->names_.insert(snapshot->names_.begin() + static_cast<std::ptrdiff_t>(at), printer.Name);
    snapshot->records_.insert(snapshot->records_.begin() + static_cast<std::ptrdiff_t>(at),
                              std::move(record));
    snapshot->printers_.insert(snapshot->printers_.begin() + static_cast<std::ptrdiff_t>(at),
                               std::move(printer));
  });
  return snapshot;
}

std::unique_ptr<TPrinter> TCupsPrinterSnapshot::NewDevice() const {
  return NewCupsPrinter(shared_from_this());
}

std::unique_ptr<TPrinterIcons> TCupsPrinterSnapshot::Icons(int size) const {
  std::vector<TPrinterIconSource> sources;
  for (const auto& printer : printers_)
    sources.push_back({printer.Name, printer.DeviceUri, printer.IconUris});
  return std::make_unique<TPrinterIconCache>(size, sources);
}

}  // namespace velm
