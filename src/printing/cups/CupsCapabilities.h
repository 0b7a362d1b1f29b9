// What a CUPS queue can do, read from its IPP printer attributes: papers with their sizes and printable
// margins, trays, media types, two-sided printing, resolution and copies. Shared by the printer device
// (papers, trays and rectangles of the selected printer) and the printer records ("PrinterPaperNames",
// resolutions).
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velm {

struct TCupsPaper {
  // The name pages see: the familiar short name of the size where it has one ("A4", "Letter", "Legal",
  // "EnvDL", "4x6"), else the PWG media name, else "<w>x<h>mm".
  std::string Name;
  std::string Keyword;  // PWG media name, may be empty
  std::int32_t Id = 0;  // 1 + position in the printer's list: stable for a printer
  int Width = 0;        // hundredths of a millimetre
  int Height = 0;
  int Left = 0, Top = 0, Right = 0, Bottom = 0;  // printable margins, hundredths of a millimetre
};

struct TCupsCapabilities {
  std::vector<TCupsPaper> Papers;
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
  const TCupsPaper* FindPaper(const std::string& name) const;
};

// The attributes ReadCapabilities uses (media-col-database must be asked for by name).
const std::vector<const char*>& CapabilityAttributes();

// Reads the capabilities from the attributes of one printer (a Get-Printer-Attributes response, or the
// attributes of one printer group).
TCupsCapabilities ReadCapabilities(ipp_t* attributes);

// The name pages see for a PWG media name or, without one, for a size in hundredths of a millimetre.
std::string PaperDisplayName(const std::string& keyword, int width, int height);

}  // namespace velm
