#include "printers/InfoPrintersHandler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "common/HarUtils.h"
#include "printing/HarPrinters.h"
#include "printing/cups/CupsSpooler.h"
#include "printing/cups/PrinterIcons.h"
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

// The basic printer object of a record, with the device layer's view of the printer (selected first).
json BasicPrinterObject(TPrinter& device, const TExtendedInfoPrinter& record,
                        const TPrinterIconCache* icons) {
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
  object["icon"] = icons ? icons->GetPrinterIcon(device.PrinterName()) : std::string();
  return object;
}

}  // namespace

json PrintersList() {
  std::unique_ptr<TPrinter> device = NewPrinterDevice();
  json names = json::array();
  for (const auto& name : device->Printers()) names.push_back(name);
  return names;
}

json PrintersCompleteList(const json& data) {
  const int detailLevel = [&] {
    const auto value = NumberParameter(data, "detail_level");
    return value && *value == 1.0 ? 1 : 0;
  }();
  const std::string printerName = JsonString(data, "printer_name");
  const bool one = !printerName.empty();

  if (detailLevel == 1) {
    const std::vector<TExtendedInfoPrinter> records = QueryPrinterRecords(printerName);
    if (one) return records.empty() ? json::object() : records.back().ToJSON();
    json list = json::array();
    for (const auto& record : records) list.push_back(record.ToJSON());
    return list;
  }

  std::unique_ptr<TPrinterIconCache> icons;
  const auto iconSize = NumberParameter(data, "printer_icon");
  if (iconSize && *iconSize > 0) {
    const int size = static_cast<int>(std::trunc(*iconSize));
    icons = std::make_unique<TPrinterIconCache>(size);
    // A first build can miss icons that the server was still preparing.
    if (icons->Empty()) icons = std::make_unique<TPrinterIconCache>(size);
  }

  std::unique_ptr<TPrinter> device = NewPrinterDevice();
  if (one) {
    json result = json::object();
    for (const auto& record : QueryPrinterRecords(printerName, TRecordDetail::Basic))
      result = BasicPrinterObject(*device, record, icons.get());
    return result;
  }
  // Every printer of the device layer, in its order (the default first), each with its record.
  std::vector<TExtendedInfoPrinter> records = QueryPrinterRecords({}, TRecordDetail::Basic);
  json list = json::array();
  for (const auto& name : std::vector<std::string>(device->Printers())) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const TExtendedInfoPrinter& record) {
      return record.Caption.HasValue() && EqualsIgnoreCaseAscii(record.Caption.Value(), name);
    });
    if (found == records.end()) throw EPrinter("Printer \"" + name + "\" doesn't exist.");
    list.push_back(BasicPrinterObject(*device, *found, icons.get()));
  }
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
