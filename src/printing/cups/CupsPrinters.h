// TCupsPrinter: the printer device of TPrinter on CUPS, through libcups and IPP.
//
// - Printers are the queues of the print server (CUPS_SERVER or the client configuration), the user's
//   default destination first (the LPDEST/PRINTER variables and lpoptions count, as for lp).
// - Selecting a printer reads its IPP attributes once: papers with sizes and printable margins, trays
//   (media-source), media types, two-sided printing, resolution, copies. Its settings start as the
//   printer's defaults and live in this object until another printer is selected, as a driver's current
//   settings would.
// - A rendered document is a PDF drawn on TPrinterCanvas at the printer's resolution and submitted at
//   EndDoc as one job (job-name, copies, media-col with media-size and media-source, sides); EndDoc
//   answers the job id.
// - A raw document is a job with document-format application/vnd.cups-raw streamed as it is written, so
//   the bytes reach the device unchanged. The data types "RAW" and "XPS_PASS" (and none) all mean this:
//   "XPS_PASS" asks a modern driver to pass the data through untouched, which on CUPS is the raw format
//   for any queue, driverless or not. The data type "AUTO" sends the bytes as a document of unknown format
//   instead: the print server detects the type and converts it for the printer (a format it cannot
//   print fails the job). Other data types are refused when the document starts.
// - A printer that has gone from the server fails each operation that asks the server about it with
//   "Printer \"<name>\" doesn't exist." or the server's reason; a server that does not answer fails with
//   "The print server is not reachable at <address>".
//
// Threads: as TPrinter. libcups keeps one default connection per thread; documents use their own.
#pragma once

#include <memory>

#include "printing/HarPrinters.h"

namespace velm {

class TCupsPrinterSnapshot;
class SpoolFile;
struct TPrinterTicket;

// A new CUPS printer device. With a snapshot, its printer list is the snapshot's (taken with capabilities,
// selecting any of its printers soon after asks nothing more); otherwise, and on Refresh, it takes a
// snapshot of its own when the list is first needed.
std::unique_ptr<TPrinter> NewCupsPrinter(std::shared_ptr<const TCupsPrinterSnapshot> snapshot = nullptr);
// Makes CUPS the platform's printer backend: the printer devices (NewPrinterDevice and Printer) and the
// print server (ThePrintServer). Call once, before any printing.
void InstallCupsPrinters();
// Submits a rendered document (a PDF) with the ticket's job settings; answers the job id. Throws EPrinter.
int SubmitCupsDocument(const TPrinterTicket& ticket, const SpoolFile& pdf);

}  // namespace velm
