#include "printing/PrinterQuestions.h"

#include <memory>
#include <optional>

#include "common/HarUtils.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

// A parameter as text whatever its JSON type; none when absent or null.
std::optional<std::string> TextParameter(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  const auto found = data.find(key);
  if (found == data.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// A printer device of its own with the named printer selected (the default printer for an empty name). A
// name that the printer list does not hold fails even when the server has no printers at all.
std::unique_ptr<TPrinter> SelectedDevice(const std::string& name) {
  std::unique_ptr<TPrinter> device = NewPrinterDevice();
  // An empty name asks about the current (default) printer, as the print paths do.
  if (name.empty()) {
    device->SelectPrinter("*");
    return device;
  }
  const auto& printers = device->Printers();
  const bool listed = std::any_of(printers.begin(), printers.end(), [&](const std::string& printer) {
    return EqualsIgnoreCaseAscii(printer, name);
  });
  if (!listed) throw EPrinter("Printer \"" + name + "\" doesn't exist.");
  device->SelectPrinter(name);
  return device;
}

json NameList(const std::vector<TNamedId>& list) {
  json names = json::array();
  for (const auto& item : list) names.push_back(item.Name);
  return names;
}

}  // namespace

json GetDefaultPaperName(const json& data) {
  const auto printer = TextParameter(data, "printer_name");
  if (!printer) return "";
  return SelectedDevice(*printer)->PaperSize().DefaultPaperName();
}

json GetDefaultTrayName(const json& data) {
  const auto printer = TextParameter(data, "printer_name");
  if (!printer) return "";
  return SelectedDevice(*printer)->DefaultBinName();
}

json GetPaperInfo(const json& data) {
  const auto printer = TextParameter(data, "printer_name");
  const auto paper = TextParameter(data, "paper_name");
  if (!printer || !paper) return json::object();
  std::unique_ptr<TPrinter> device = SelectedDevice(*printer);
  TPaperSize& papers = device->PaperSize();
  papers.SetPaperName(*paper);
  const TPaperArea area = papers.PaperArea(papers.PaperName());
  json info = json::object();
  info["dpi"] = device->XDPI();
  info["width"] = area.PaperBounds.Width();
  info["height"] = area.PaperBounds.Height();
  json printable = json::object();
  printable["left"] = area.PrintableBounds.Left;
  printable["top"] = area.PrintableBounds.Top;
  printable["right"] = area.PrintableBounds.Right;
  printable["bottom"] = area.PrintableBounds.Bottom;
  info["printableArea"] = printable;
  return info;
}

json GetPapers(const json& data) {
  const auto printer = TextParameter(data, "printer_name");
  if (!printer) return json::object();
  json result = json::object();
  result["papers"] = NameList(SelectedDevice(*printer)->PaperSize().PaperNames());
  return result;
}

json GetTrays(const json& data) {
  const auto printer = TextParameter(data, "printer_name");
  if (!printer) return json::object();
  json result = json::object();
  result["trays"] = NameList(SelectedDevice(*printer)->Bins());
  return result;
}

}  // namespace velm
