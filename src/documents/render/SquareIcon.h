// A printer's icon, as the render worker makes it for a printer list: the PNG a printer or print server
// sent, scaled to fit a square and centred on transparency, as a PNG again.
#pragma once

#include <cstdint>
#include <string>

namespace velm {

// The largest picture decoded: printers describe icons of up to 512 pixels; a header that claims more than
// this many pixels is not decoded at all (a decompression bomb stops at its header).
constexpr std::uint64_t kMaxIconPixels = std::uint64_t(4096) * 4096;

// The image as a square PNG of edge pixels; "" when the bytes are not a PNG picture of at most
// kMaxIconPixels pixels, or could not be decoded.
std::string SquareIconPng(const std::string& png, int edge);

}  // namespace velm
