// TInfoPrintersHandler answers "printers_list" (the printer names, the default first) and
// "printers_complete_list" (printer objects: basic ones, or the full printer records at detail level 1;
// one printer with "printer_name"). The printer watcher requests of the same handler family are
// TPrinterEventsHandler's.
//
// Each request reads the print server once (a printer snapshot, printing/PrintServer.h) and works on a
// printer device of its own made from that snapshot, on a background worker, so that a slow print server
// delays no other page and a running print job keeps its printer settings.
#pragma once

#include <string>

#include "common/Json.h"
#include "protocol/OneShotHandler.h"

namespace velm {

class TInfoPrintersHandler : public TOneShotHandler {
 public:
  TInfoPrintersHandler(SubscriberManager& manager, int code, std::string id);
  // {"result": ...}; throws EPrinter with the page's text.
  json Answer(const json& data) override;

 protected:
  // Every answer waits for the print server.
  bool IsSlow() const override { return true; }
};

// "result" of "printers_list": the printer names in the device layer's order.
json PrintersList();
// "result" of "printers_complete_list" for the request's data ("detail_level", "printer_name",
// "printer_icon"). All or nothing: a printer that cannot be described fails the whole list (EPrinter).
json PrintersCompleteList(const json& data);

}  // namespace velm
