#include "printers/InfoPrintersHandler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "common/HarUtils.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"
#include "protocol/MessageTypes.h"

namespace velm {

namespace {

// A number parameter (an integral value; a fraction counts as another number than any integer).
std::optional<double> NumberParameter(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  const auto found = data.find(key);
  if (found == data.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

json NameList(const std::vector<TNamedId>& list) {
  json names = json::array();
  for (const auto& item : list) names.push_back(item.Name);
  return names;
}

bool HasCapability(const TExtendedInfoPrinter& record, std::uint16_t code) {
  for (const auto& item : record.Capabilities.Items())
    if (item.HasValue() && item.Value() == code) return true;
  return false;
}

template <class T>
T ValueOr(const TNullable<T>& field, T def) {
  return field.HasValue() ? field.Value() : def;
}

// The basic printer object of a record, with the device layer's view of the printer (selected first);
// "icon" is filled in afterwards.
json BasicPrinterObject(TPrinter& device, const TExtendedInfoPrinter& record) {
  device.SelectPrinter(ValueOr(record.Caption, std::string()));
  const bool isLocal = ValueOr(record.Local, false);
  json object = json::object();
  object["name"] = device.PrinterName();
  object["default"] = ValueOr(record.IsDefault, false);
  object["XDPI"] = device.XDPI();
  object["YDPI"] = device.YDPI();
  object["isLocal"] = isLocal;
  object["isNetwork"] = !isLocal;
  object["isShared"] = ValueOr(record.Shared, false);
  object["connected"] = !ValueOr(record.WorkOffline, false);
  object["BIDIEnabled"] = ValueOr(record.EnableBIDI, false);
  object["trays"] = NameList(device.Bins());
  object["papers"] = NameList(device.PaperSize().PaperNames());
  object["port"] = ValueOr(record.PortName, std::string());
  object["duplex"] = HasCapability(record, 3);
  object["icon"] = std::string();
  return object;
}

}  // namespace

json PrintersList() {
  const auto snapshot = ThePrintServer().TakeSnapshot(TSnapshotDetail::Names);
  json names = json::array();
  for (const auto& name : snapshot->Names()) names.push_back(name);
  return names;
}

json PrintersCompleteList(const json& data) {
  const int detailLevel = [&] {
    const auto value = NumberParameter(data, "detail_level");
    return value && *value == 1.0 ? 1 : 0;
  }();
  const std::string printerName = JsonString(data, "printer_name");
  const bool one = !printerName.empty();

  // One reading of the print server serves the whole answer: names, records and devices agree.
  if (detailLevel == 1) {
    const auto snapshot = ThePrintServer().TakeSnapshot(TSnapshotDetail::Full, printerName);
    const auto& records = snapshot->Records();
    if (one) return records.empty() ? json::object() : records.back().ToJSON();
    json list = json::array();
    for (const auto& record : records) list.push_back(record.ToJSON());
    return list;
  }

  const auto snapshot = ThePrintServer().TakeSnapshot(TSnapshotDetail::Basic, printerName);
  // The device lists the snapshot's printers with their capabilities: selecting each asks nothing more.
  std::unique_ptr<TPrinter> device = snapshot->NewDevice();
  json list = json::array();
  for (const auto& record : snapshot->Records()) list.push_back(BasicPrinterObject(*device, record));

  // Icons come last, so that their fetching (which may wait for a printer) does not age the capabilities.
  const auto iconSize = NumberParameter(data, "printer_icon");
  if (iconSize && *iconSize > 0 && !list.empty()) {
    const int size = static_cast<int>(std::trunc(*iconSize));
    std::unique_ptr<TPrinterIcons> icons = snapshot->Icons(size);
    // A first build can miss icons that the server was still preparing.
    if (icons->Empty()) icons = snapshot->Icons(size);
    for (auto& object : list) object["icon"] = icons->GetPrinterIcon(object["name"].get<std::string>());
  }
  if (one) return list.empty() ? json::object() : list.back();
  return list;
}

TInfoPrintersHandler::TInfoPrintersHandler(SubscriberManager& manager, int code, std::string id)
    : TOneShotHandler(manager, code, std::move(id)) {}

json TInfoPrintersHandler::Answer(const json& data) {
  json reply = json::object();
  reply["result"] = Code() == kPrintersList ? PrintersList() : PrintersCompleteList(data);
  return reply;
}

}  // namespace velm
