/*
 * Fits and centres a page in whole device pixels, and parses page-list entries strictly.
 */
#include "documents/render/PagePlacement.h"

#include <algorithm>
#include <cctype>

#include "common/HarUtils.h"

namespace velm {

std::int32_t RoundPixels(double value) { return static_cast<std::int32_t>(RoundHalfEven(value)); }

std::int32_t CentreOffset(double space, std::int32_t length) { return RoundPixels((space - length) * 0.5); }

TRect FitCentred(double width, double height, double areaWidth, double areaHeight) {
  const double s = std::min(areaWidth / width, areaHeight / height);
  const std::int32_t w = RoundPixels(width * s);
  const std::int32_t h = RoundPixels(height * s);
  // Centres the rounded size: 100 x 200 in 300 x 300 gives s = 1.5, so 150 x 300 at (75, 0).
  const std::int32_t x = CentreOffset(areaWidth, w);
  const std::int32_t y = CentreOffset(areaHeight, h);
  return {x, y, x + w, y + h};
}

int PageNumberOf(const std::string& entry) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(entry, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoi skips leading blanks and stops at trailing text: "12a" uses 2 of 3 characters, " 12"
  // needs the isspace test.
  if (entry.empty() || used != entry.size() || std::isspace(static_cast<unsigned char>(entry[0])))
    throw EPrinter("'" + entry + "' is not a valid integer value");
  return value;
}

}  // namespace velm
