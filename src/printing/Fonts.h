// The fonts installed on this machine (fontconfig): their families, shared by the "fonts_list" request and
// the printer device's font list, and the languages they cover, for the health check.
#pragma once

#include <string>
#include <vector>

namespace velm {

// The family names, sorted ignoring letter case (ASCII), each once. Any thread; the first call scans the
// font directories (slow), later calls reuse the scan until fonts are installed or removed. Throws
// std::runtime_error when fontconfig is not available.
std::vector<std::string> ListFontFamilies();

// Whether an installed font has the characters that text in the language needs (fontconfig's own
// coverage of a language tag: "en", "ar", "zh-cn", "ja", ...). Same threads, scan and errors as
// ListFontFamilies.
bool FontCoversLanguage(const std::string& language);

}  // namespace velm
