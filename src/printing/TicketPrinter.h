// TTicketPrinter: a printer device whose printers are records of capabilities and current settings, and
// which answers every settings question (papers and their rectangles, trays, media types, copies,
// orientation, two-sided printing, resolution) from those records alone. Two devices build on it: the
// print server's (printing/cups), which fills the records from IPP and submits documents, and the render
// worker's, which gets one record as a ticket and draws on it without any connection.
//
// Threads: like TPrinter, no lock; one thread uses a device at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "printing/HarPrinters.h"
#include "printing/PrinterCapabilities.h"

namespace velm {

// One entry of the printer list.
class TTicketPrinterRecord : public TPrinterRecord {
 public:
  // Capabilities read with the printer list serve a selection made this soon after; later selections read
  // them again, so that a long-lived printer list does not select with stale papers or trays.
  static constexpr std::chrono::seconds kFreshFor{2};

  std::string Name;
  int PrinterType = 0;
  bool Loaded = false;
  // Never stale when set (the worker's record: there is nothing to read again).
  bool Pinned = false;
  std::chrono::steady_clock::time_point LoadedAt;
  // Set once Current was set from the capabilities.
  bool SettingsReady = false;
  TPrinterCapabilities Caps;
  // Whether the driver was asked for a default tray that the capabilities do not name.
  bool DriverSourceChecked = false;
  TPrinterSettings Current;

  bool Fresh() const;
  void SetCapabilities(TPrinterCapabilities caps,
                       std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now());
  // The printer's defaults become the current settings.
  void ResetSettings();
};

class TTicketPrinter : public TPrinter {
 public:
  // The selected printer with its capabilities and the settings as they stand, titled with Title. Fails
  // with "No printers defined!" without one.
  TPrinterTicket Ticket();

 protected:
  // Reads the record's capabilities again; false (with the page's text in error when given) when the
  // printer cannot be read.
  virtual bool LoadCapabilities(TTicketPrinterRecord& record, std::string* error) = 0;
  // The default tray by the driver's own files when the capabilities name none; "" when unknown.
  virtual std::string DriverDefaultSource(const TTicketPrinterRecord& record) { return {}; }

  int DoSelectPrinter(const std::string& name) override;
  void DoListPapers(std::vector<TNamedId>& list) override;
  std::string DoGetDefaultPaperName() override;
  std::string DoGetPaperName() override;
  void DoSetPaperName(const std::string& name) override;
  bool DoSetCustomPaper(const std::string& name, std::int32_t width, std::int32_t height) override;
  int DoGetPaperRect(const std::string& name, TPaperArea& area) override;
  void DoListBins(std::vector<TNamedId>& list) override;
  std::string DoGetDefaultBinName() override;
  std::string DoGetBinName() override;
  void DoSetBinName(const std::string& name) override;
  void DoListMediaTypes(std::vector<TNamedId>& list) override;
  std::string DoGetMediaTypeName() override;
  void DoSetMediaTypeName(const std::string& name) override;
  int DoGetCopies() override;
  void DoSetCopies(int value) override;
  TPrinterOrientation DoGetOrientation() override;
  void DoSetOrientation(TPrinterOrientation value) override;
  TDuplexOption DoGetDuplex() override;
  TDuplexOption DoGetDefaultDuplex() override;
  void DoSetDuplex(TDuplexOption value) override;
  int DoGetXDPI() override { return Resolution(true); }
  int DoGetYDPI() override { return Resolution(false); }
  bool DoCanRenderCopies() override;

  // The selected printer's record, its settings made ready; null without printers.
  TTicketPrinterRecord* Selected();
  TTicketPrinterRecord& RequireSelected();

 private:
  int Resolution(bool horizontal);
  // The custom size as a paper: the margins of a paper of that size, else the printer's smallest.
  static TPrinterPaper CustomPaperOf(const TTicketPrinterRecord& record);
};

}  // namespace velm
