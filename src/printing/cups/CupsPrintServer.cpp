#include "printing/cups/CupsPrintServer.h"

#include "printing/cups/CupsPrinters.h"

#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsJobStatus.h"
#include "printing/cups/CupsPrinterSnapshot.h"
#include "printing/cups/CupsSpooler.h"
#include "printing/cups/CupsSubscription.h"

namespace velm {

std::shared_ptr<const TPrinterSnapshot> TCupsPrintServer::TakeSnapshot(TSnapshotDetail detail,
                                                                       const std::string& printerName) {
  return TCupsPrinterSnapshot::Take(detail, printerName);
}

std::unique_ptr<TPrintServerEvents> TCupsPrintServer::Subscribe(TEvents events) {
  if (events == TEvents::Printers)
    return std::make_unique<TCupsSubscription>(
        std::vector<std::string>{"printer-added", "printer-deleted", "printer-state-changed",
                                 "printer-config-changed", "printer-modified"});
  return std::make_unique<TCupsSubscription>(std::vector<std::string>{
      "job-created", "job-state-changed", "job-progress", "job-config-changed", "job-completed"});
}

std::optional<TPrintJobStatus> TCupsPrintServer::DescribeJob(std::uint32_t jobId, bool& ended) {
  return DescribeCupsJob(jobId, ended);
}

std::string TCupsPrintServer::DefaultPrinterName() { return cups::DefaultPrinterName(); }

std::string TCupsPrintServer::GetPrinterDriverName(const std::string& printerName) {
  return velm::GetPrinterDriverName(printerName);
}

int TCupsPrintServer::GetPrinterDriverVersion(const std::string& driverName) {
  return velm::GetPrinterDriverVersion(driverName);
}

int TCupsPrintServer::SubmitDocument(const TPrinterTicket& ticket, const SpoolFile& pdf) {
  return SubmitCupsDocument(ticket, pdf);
}

}  // namespace velm
