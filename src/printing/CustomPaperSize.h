// TCustomPaperSize: a custom paper size written as text, Custom.<width>x<height> with an optional unit
// (mm, cm or in; none means inches), for example Custom.4x6in or Custom.100.5x150mm.
#pragma once

#include <string>

namespace velm {

class TCustomPaperSize {
 public:
  enum TUnits : int { Millimetres = 0, Centimetres = 1, Inches = 2 };

  // True when text is a custom size (the prefix "Custom." is case-sensitive).
  static bool IsCustomPaper(const std::string& text);
  // Fails with EPrinter("Invalid custom paper format") when text is not a custom size.
  explicit TCustomPaperSize(const std::string& text);

  // Converts both sizes to the units given and makes them the current units.
  void ConvertTo(TUnits units);

  double Width = 0;
  double Height = 0;
  TUnits Units = Inches;
};

}  // namespace velm
