// The font families installed on this machine (fontconfig), shared by the "fonts_list" request and the
// printer device's font list.
#pragma once

#include <string>
#include <vector>

namespace velm {

// The family names, sorted ignoring letter case (ASCII), each once. Any thread; the first call scans the
// font directories (slow), later calls reuse the scan until fonts are installed or removed. Throws
// std::runtime_error when fontconfig is not available.
std::vector<std::string> ListFontFamilies();

}  // namespace velm
