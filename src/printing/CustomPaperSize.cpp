/*
 * Parses custom paper sizes from text and converts them in place between millimetres, centimetres
 * and inches. The check and the constructor share one pattern, so they accept the same texts.
 */
#include "printing/CustomPaperSize.h"

#include <charconv>
#include <regex>

#include "printing/HarPrinters.h"

namespace velm {

namespace {

const std::regex& Pattern() {
  static const std::regex pattern(R"(^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in)?$)");
  return pattern;
}

// Decimal text with "." as the separator, whatever the process locale says.
double ParseDecimal(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

bool TCustomPaperSize::IsCustomPaper(const std::string& text) { return std::regex_match(text, Pattern()); }

TCustomPaperSize::TCustomPaperSize(const std::string& text) {
  std::smatch match;
  if (!std::regex_match(text, match, Pattern())) throw EPrinter("Invalid custom paper format");
  // Groups 2 and 4 are the optional fractions inside the numbers, so the height is group 3 and the
  // unit group 5.
  Width = ParseDecimal(match[1].str());
  Height = ParseDecimal(match[3].str());
  const std::string unit = match[5].str();
  // A missing unit leaves the group empty and means inches: "Custom.4x6" is 4 by 6 inches.
  Units = unit == "mm" ? Millimetres : unit == "cm" ? Centimetres : Inches;
}

void TCustomPaperSize::ConvertTo(TUnits units) {
  // The switch relies on this return: millimetres to millimetres would otherwise divide by 25.4.
  if (units == Units) return;
  // The six conversions with their own factors, so that each is exact to the factor written.
  auto apply = [this](bool multiply, double factor) {
    Width = multiply ? Width * factor : Width / factor;
    Height = multiply ? Height * factor : Height / factor;
  };
  switch (Units) {
    case Millimetres:
      apply(false, units == Centimetres ? 10.0 : 25.4);
      break;
    case Centimetres:
      // From centimetres the direction depends on the target: 21 cm becomes 21 * 10 = 210 mm, but
      // 21 / 2.54, about 8.27 inches.
      apply(units == Millimetres, units == Millimetres ? 10.0 : 2.54);
      break;
    case Inches:
      apply(true, units == Millimetres ? 25.4 : 2.54);
      break;
  }
  Units = units;
}

}  // namespace velm
