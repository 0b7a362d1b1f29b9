// Printer icons for "printers_complete_list": each printer's icon (IPP printer-icons) as a square PNG of
// the size asked for, in Base64. Built for one request from its printer snapshot and dropped with it.
//
// Where an icon comes from: the print server's copy of the queue's icon; for a driverless (IPP) queue
// whose server has none, the printer's own icons, fetched from the printer with short time-outs (libcups'
// TLS and certificate policy for printers applies to https icons). A printer with neither has no icon.
//
// Sizes: 1 small (16 pixels), 2 large (32), 3 extra large (48), 4 jumbo (256); any other size is large.
// The fetched images are decoded and scaled by the installed icon renderer (printing/IconRenderer.h), each
// distinct image once; without a renderer there are no icons. Printers whose icons are the same image share
// one text.
//
// Threads: any thread; the object is not shared.
#pragma once

#include <string>
#include <vector>

#include "printing/PrintServer.h"

namespace velm {

// Where one printer's icons are: the queue's printer-icons URIs and its device.
struct TPrinterIconSource {
  std::string Name;
  std::string DeviceUri;
  std::vector<std::string> IconUris;
};

class TPrinterIconCache : public TPrinterIcons {
 public:
  // Fetches every printer's icon at the given size.
  TPrinterIconCache(int size, const std::vector<TPrinterIconSource>& printers);

  bool Empty() const override { return icons_.empty(); }
  // The Base64 PNG of the printer's icon (the name as the server spells it, letter case ignored); ""
  // when it has none.
  std::string GetPrinterIcon(const std::string& printerName) const override;
  // The edge in pixels of the icons of a size parameter.
  static int PixelSize(int size);

 private:
  std::vector<std::string> icons_;  // distinct icon texts
  std::vector<std::string> names_;  // printer names
  std::vector<int> iconIndex_;      // per name, its entry of icons_ (-1: none)
};

}  // namespace velm
