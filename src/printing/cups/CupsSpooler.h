// The print spooler operations that several parts lean on, on CUPS: printer records (what the printer
// information and the printer watchers report), the driver name and driver model of a printer, the job
// look-up by document name, and the printer status bits of a CUPS printer state.
//
// Every operation asks the print server of the calling thread's client configuration (CUPS_SERVER);
// a server that does not answer throws EPrinter("The print server is not reachable at <address>"). Any
// thread.
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "printing/HarTypes.h"

namespace velm {

// The print server that this thread asks: its socket path, or host:port.
std::string PrintServerAddress();

// How much of a record to fill. Basic fills only what the basic printer objects show, from fewer
// attributes: Caption, DeviceID, Name, IsDefault, Local, Network, Shared, ShareName, WorkOffline,
// PortName, ServerName, RawOnly, Queued, SpoolEnabled, Direct, Attributes, and Capabilities /
// CapabilityDescriptions with "Duplex" only. Full fills every field that has a meaning on CUPS.
enum class TRecordDetail { Basic, Full };

struct TPrinterCapabilities;
using TCupsCapabilities = TPrinterCapabilities;

// The records of all printers (name empty; the default first, then in the server's order) or of the one
// printer named (letter case ignored); a name the server does not know gives no record. One snapshot
// (CupsPrinterSnapshot.h).
std::vector<TExtendedInfoPrinter> QueryPrinterRecords(const std::string& name = {},
                                                      TRecordDetail detail = TRecordDetail::Full);

// The record of one printer from its IPP attributes (the mapping table is in the implementation).
// isDefault: whether it is the user's default printer. caps: the capabilities already read from the same
// attributes, or null to read them here.
TExtendedInfoPrinter PrinterRecordFromAttributes(ipp_t* attributes, bool isDefault,
                                                 TRecordDetail detail = TRecordDetail::Full,
                                                 const TCupsCapabilities* caps = nullptr);

// The attributes PrinterRecordFromAttributes reads.
const std::vector<const char*>& PrinterRecordAttributes(TRecordDetail detail = TRecordDetail::Full);

// The printer's driver: its make and model text; "" for a printer the server does not know.
std::string GetPrinterDriverName(const std::string& printerName);

// The driver model of a driver name: 4 for driverless queues (IPP Everywhere, the modern model that
// sends documents to the printer in standard formats), 3 for every other driver, and 3 for "".
int GetPrinterDriverVersion(const std::string& driverName);

// The id of the newest job whose name (the document name) contains documentName literally; 0 when no
// job of the server has such a name.
int FindPrintJobId(const std::string& documentName);

// The spooler's printer status bits (PRINTER_STATUS_*, decoded by PrinterStatusNames) for a CUPS printer
// state (IPP printer-state: 3 idle, 4 processing, 5 stopped) and its printer-state-reasons.
std::uint32_t IppPrinterStatusBits(int printerState, const std::vector<std::string>& reasons);

}  // namespace velm
