// Where a page (of a document or a picture) lands on the printable area. Shared by the page kinds so that
// they size and centre alike; "round" is to the nearest device pixel, halves to the even neighbour.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "printing/HarPrinters.h"

namespace velm {

std::int32_t RoundPixels(double value);

// The offset that centres length inside space: round((space - length) * 0.5).
std::int32_t CentreOffset(double space, std::int32_t length);

// A width x height page (already turned) scaled to fit areaWidth x areaHeight with its proportions kept,
// and centred: s = min(areaWidth / width, areaHeight / height), the size round(width * s) x
// round(height * s). width and height must be positive.
TRect FitCentred(double width, double height, double areaWidth, double areaHeight);

// A page entry of a page list as a number; fails with the integer conversion error's text
// ("'x' is not a valid integer value") for anything else.
int PageNumberOf(const std::string& entry);

}  // namespace velm
