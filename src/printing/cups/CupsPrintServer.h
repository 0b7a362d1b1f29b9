// TCupsPrintServer: the print server of the features (printing/PrintServer.h) on CUPS. Installed by
// InstallCupsPrinters (printing/cups/CupsPrinters.h).
#pragma once

#include "printing/PrintServer.h"

namespace velm {

class TCupsPrintServer : public PrintServer {
 public:
  std::shared_ptr<const TPrinterSnapshot> TakeSnapshot(TSnapshotDetail detail,
                                                       const std::string& printerName) override;
  // Printers: printer-added, printer-deleted, printer-state-changed, printer-config-changed,
  // printer-modified. Jobs: job-created, job-state-changed, job-progress, job-config-changed, job-completed.
  std::unique_ptr<TPrintServerEvents> Subscribe(TEvents events) override;
  std::optional<TPrintJobStatus> DescribeJob(std::uint32_t jobId, bool& ended) override;
  std::string DefaultPrinterName() override;
  std::string GetPrinterDriverName(const std::string& printerName) override;
  int GetPrinterDriverVersion(const std::string& driverName) override;
  int SubmitDocument(const TPrinterTicket& ticket, const SpoolFile& pdf) override;
};

}  // namespace velm
