// Bytes received from a device as the "data" member of a reply. JSON text must be UTF-8, but a port or a
// host may send anything: bytes that form valid UTF-8 are carried unchanged as "data"; otherwise "data"
// holds the text with each invalid byte replaced by U+FFFD (readable as far as it goes) and "base64" holds
// every byte exactly, so nothing is lost.
#pragma once

#include <string>
#include <string_view>

#include "common/Json.h"

namespace velm {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// bytes with every byte that does not belong to a well-formed sequence replaced by U+FFFD.
std::string Utf8WithReplacements(std::string_view bytes);
// {"data": text} or, for bytes that are not UTF-8, {"data": text with U+FFFD, "base64": all bytes}.
json ReceivedData(std::string_view bytes);

}  // namespace velm
