// What a CUPS queue can do, read from its IPP printer attributes: papers with their sizes and printable
// margins, trays, media types, two-sided printing, resolution and copies. Shared by the printer device
// (papers, trays and rectangles of the selected printer) and the printer records ("PrinterPaperNames",
// resolutions).
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "printing/PrinterCapabilities.h"

namespace velm {

// The capabilities are the print server's view of TPrinterCapabilities (printing/PrinterCapabilities.h).
using TCupsPaper = TPrinterPaper;
using TCupsCapabilities = TPrinterCapabilities;

// The attributes ReadCapabilities uses (media-col-database must be asked for by name).
const std::vector<const char*>& CapabilityAttributes();

// Reads the capabilities from the attributes of one printer (a Get-Printer-Attributes response, or the
// attributes of one printer group).
TCupsCapabilities ReadCapabilities(ipp_t* attributes);

// The name pages see for a PWG media name or, without one, for a size in hundredths of a millimetre.
std::string PaperDisplayName(const std::string& keyword, int width, int height);

}  // namespace velm
