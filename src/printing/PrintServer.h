// The print server as features see it, whatever serves the printers: one reading of its printers (the
// snapshot), printer icons, its event subscriptions, print job details and the user's default printer.
// The application installs the platform's server (CUPS: printing/cups/CupsPrintServer.h) at start-up;
// features never include a backend.
//
// Threads: every operation may be called on any thread; each call asks the server on the calling thread
// and blocks for the round trips it names. A server that does not answer throws EPrinter("The print server
// is not reachable at <address>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing/HarPrinters.h"
#include "printing/HarTypes.h"
#include "printing/PrinterCapabilities.h"

namespace velm {

class SpoolFile;

// How much a snapshot reads. Names: the printer names and the default only. Basic: also what the basic
// printer objects show, and the printer devices made from it select any of its printers without asking
// again. Full: every record field that has a meaning on the server.
enum class TSnapshotDetail { Names, Basic, Full };

// Printer icons of a snapshot's printers, at one size, as Base64 PNG texts.
class TPrinterIcons {
 public:
  virtual ~TPrinterIcons() = default;
  // True when no printer has an icon.
  virtual bool Empty() const = 0;
  // The icon of a printer (letter case ignored); "" when it has none.
  virtual std::string GetPrinterIcon(const std::string& printerName) const = 0;
};

// One reading of the server's printers, made by a single request: the printer list, the printer records
// and the devices of one page request all come from it, so they always agree. Immutable; any thread.
class TPrinterSnapshot {
 public:
  virtual ~TPrinterSnapshot() = default;
  // The printer names, the default first, then in the server's order.
  virtual const std::vector<std::string>& Names() const = 0;
  // The record of each printer of Names(), in the same order, as detailed as the snapshot was taken
  // (Names: Caption, Name, DeviceID and IsDefault only).
  virtual const std::vector<TExtendedInfoPrinter>& Records() const = 0;
  // A new printer device whose printer list is this snapshot's (Refresh reads the server again).
  virtual std::unique_ptr<TPrinter> NewDevice() const = 0;
  // The icons of this snapshot's printers at a size (1 small, 2 large, 3 extra large, 4 jumbo, any other
  // large). Fetches the images (from the server, or a driverless printer's own) with short time-outs.
  virtual std::unique_ptr<TPrinterIcons> Icons(int size) const = 0;
};

// What happened on the server, as its event subscriptions report it.
struct TPrintServerEvent {
  enum Kind {
    PrinterAdded,
    PrinterDeleted,
    PrinterChanged,  // state, configuration or attributes of a printer
    JobCreated,
    JobChanged,    // state or progress
    JobCompleted,  // the job left the queue: completed, canceled or aborted
  };
  Kind What = PrinterChanged;
  std::string PrinterName;
  std::uint32_t JobId = 0;  // job events only
  // The printer status bits (PRINTER_STATUS_*, see PrinterStatusNames) the event carries; printer events.
  std::optional<std::uint32_t> PrinterStatus;
};

// A subscription to the server's printer or job events (all printers). Released with the object.
class TPrintServerEvents {
 public:
  virtual ~TPrintServerEvents() = default;
  // The events since the previous call (since the subscription was made, at first), oldest first. One round
  // trip; never waits for events. A subscription the server has lost (it restarted) is made again; events in
  // between are lost. Throws EPrinter when the server does not answer. One thread at a time.
  virtual std::vector<TPrintServerEvent> Take() = 0;
};

class PrintServer {
 public:
  enum class TEvents { Printers, Jobs };

  virtual ~PrintServer() = default;

  // All printers (printerName empty) or the one printer named (letter case ignored; an unknown name gives
  // an empty snapshot), with the default printer, in one request.
  virtual std::shared_ptr<const TPrinterSnapshot> TakeSnapshot(TSnapshotDetail detail,
                                                               const std::string& printerName = {}) = 0;
  // A new subscription (one round trip).
  virtual std::unique_ptr<TPrintServerEvents> Subscribe(TEvents events) = 0;
  // The job's details now; nothing when the server does not know the job. ended: the job has left the
  // queue (completed, canceled, aborted).
  virtual std::optional<TPrintJobStatus> DescribeJob(std::uint32_t jobId, bool& ended) = 0;
  // The user's default printer ("" when there is none): the user's setting, else the server's default.
  virtual std::string DefaultPrinterName() = 0;

  // The printer's driver (make and model text); "" for a printer the server does not know.
  virtual std::string GetPrinterDriverName(const std::string& printerName) = 0;
  // The driver model of a driver name: 4 for driverless queues, 3 for every other (and for "").
  virtual int GetPrinterDriverVersion(const std::string& driverName) = 0;
  // Submits a rendered document (a PDF) to the ticket's printer with the ticket's job settings (paper, tray,
  // media type, sides, copies, title); answers the print server's job id. Throws EPrinter with the page's
  // text.
  virtual int SubmitDocument(const TPrinterTicket& ticket, const SpoolFile& pdf) = 0;
};

// The installed print server; throws EPrinter("No print server is installed.") when none is.
PrintServer& ThePrintServer();
// Installs the print server (the application at start-up, tests); null uninstalls it. Not thread-safe: set
// it before any use.
void SetPrintServer(std::shared_ptr<PrintServer> server);

}  // namespace velm
