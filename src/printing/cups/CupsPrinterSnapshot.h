// TCupsPrinterSnapshot: one reading of the CUPS queues. A single CUPS-Get-Printers (or Get-Printer-Attributes
// for one queue) asks for everything that the request needs at once, and the default destination is read
// beside it: the printer list, the basic printer objects, the full records and the devices of one page
// request are all made from this one answer, so they never disagree and the server is never asked twice.
//
// Threads: taken on any thread (libcups' per-thread default connection); immutable afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "printing/PrintServer.h"
#include "printing/cups/CupsCapabilities.h"

namespace velm {

// One queue of a snapshot.
struct TCupsSnapshotPrinter {
  std::string Name;
  int PrinterType = 0;  // printer-type bits (CUPS_PRINTER_*)
  std::string DeviceUri;
  std::vector<std::string> IconUris;  // printer-icons
  bool HasCapabilities = false;       // Basic and Full snapshots
  TCupsCapabilities Caps;
};

class TCupsPrinterSnapshot : public TPrinterSnapshot,
                             public std::enable_shared_from_this<TCupsPrinterSnapshot> {
 public:
  // Reads the queues (all, or the one named). A server without queues, or an unknown name, gives an empty
  // snapshot; a server that does not answer throws EPrinter.
  static std::shared_ptr<const TCupsPrinterSnapshot> Take(TSnapshotDetail detail,
                                                          const std::string& name = {});

  const std::vector<std::string>& Names() const override { return names_; }
  const std::vector<TExtendedInfoPrinter>& Records() const override { return records_; }
  std::unique_ptr<TPrinter> NewDevice() const override;
  std::unique_ptr<TPrinterIcons> Icons(int size) const override;

  // The queues in the order of Names().
  const std::vector<TCupsSnapshotPrinter>& Printers() const { return printers_; }
  TSnapshotDetail Detail() const { return detail_; }
  std::chrono::steady_clock::time_point TakenAt() const { return takenAt_; }

 private:
  TSnapshotDetail detail_ = TSnapshotDetail::Names;
  std::chrono::steady_clock::time_point takenAt_;
  std::vector<std::string> names_;
  std::vector<TExtendedInfoPrinter> records_;
  std::vector<TCupsSnapshotPrinter> printers_;
};

}  // namespace velm
