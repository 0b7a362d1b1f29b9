// What a printer can do and how a document is to be printed on it, free of any print server's API: the
// papers with their sizes and printable margins, trays, media types, two-sided printing, resolution and
// copies (TPrinterCapabilities), the settings a job chooses among them (TPrinterSettings), and the two
// together with the printer's name as one ticket (TPrinterTicket). A ticket crosses from the agent, which
// asks the print server, to the render worker, which draws for it, and back with what the document's kind
// decided; its JSON form is that crossing and nothing else (both ends are this build).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Json.h"
#include "printing/HarPrinters.h"

namespace velm {

struct TPrinterPaper {
  // The name pages see: the familiar short name of the size where it has one ("A4", "Letter", "Legal",
  // "EnvDL", "4x6"), else the PWG media name, else "<w>x<h>mm".
  std::string Name;
  std::string Keyword;  // PWG media name, may be empty
  std::int32_t Id = 0;  // 1 + position in the printer's list: stable for a printer
  int Width = 0;        // hundredths of a millimetre
  int Height = 0;
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // printable margins, hundredths of a millimetre
};

struct TPrinterCapabilities {
  std::vector<TPrinterPaper> Papers;
  std::string DefaultPaper;          // a name of Papers, or empty
  std::vector<std::string> Sources;  // media-source keywords (the trays)
  std::string DefaultSource;         // empty when the printer does not say
  std::vector<std::string> MediaTypes;
  std::string DefaultMediaType;
  std::vector<std::string> Sides;  // sides-supported
  std::string DefaultSides;
  int XDpi = 0, YDpi = 0;  // 0: not reported
  int CopiesMax = 1;
  int CopiesDefault = 1;
  int OrientationDefault = 3;  // IPP orientation-requested enum: 3 portrait .. 6 reverse portrait
  // The sizes the printer takes besides its papers (hundredths of a millimetre; all 0 when it takes none)
  // and the smallest margins it prints with, which are those of such a size.
  int CustomMinWidth = 0, CustomMaxWidth = 0, CustomMinHeight = 0, CustomMaxHeight = 0;
  int CustomLeft = 0, CustomTop = 0, CustomRight = 0, CustomBottom = 0;
  bool DuplexSupported() const;
  // Whether a size that is not one of Papers lies in the printer's custom range.
  bool AcceptsCustomSize(int width, int height) const;
  const TPrinterPaper* FindPaper(const std::string& name) const;
};

// The current settings of a printer (what a driver keeps as its current settings); the printer's defaults
// at selection.
struct TPrinterSettings {
  std::string Paper;
  // A custom size in place of Paper: its name and size (hundredths of a millimetre); empty when none.
  std::string CustomPaper;
  int CustomWidth = 0, CustomHeight = 0;
  std::string Source;
  std::string MediaType;
  bool MediaTypeChosen = false;
  int Copies = 1;
  TPrinterOrientation Orientation = TPrinterOrientation::poPortrait;
  TDuplexOption Duplex = TDuplexOption::doSimplex;
};

// One printer and how the document goes onto it.
struct TPrinterTicket {
  std::string Printer;
  int PrinterType = 0;  // the print server's printer-type bits
  TPrinterCapabilities Caps;
  TPrinterSettings Settings;
  // The print server's job name.
  std::string Title;

  json ToJson() const;
  // Throws std::runtime_error on a form that ToJson does not make.
  static TPrinterTicket FromJson(const json& object);
};

// Between IPP's orientation-requested values (3 portrait .. 6 reverse portrait) and the device's.
TPrinterOrientation OrientationFromIpp(int value);
// Between IPP's sides keywords and the device's duplex option.
TDuplexOption DuplexFromSides(const std::string& sides);
const char* SidesFromDuplex(TDuplexOption duplex);

}  // namespace velm
