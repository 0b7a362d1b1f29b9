/*
 * Checks device bytes against the UTF-8 rules and builds the JSON reply from them. SequenceLength
 * judges one position, and both public text functions walk the input with it. No state is kept
 * between calls, so a character split over two calls counts as invalid bytes in both.
 */
#include "devices/ReceivedText.h"

#include "common/Base64.h"

namespace velm {
namespace {

// The length of the well-formed sequence starting at bytes[i], or 0 when none starts there.
std::size_t SequenceLength(std::string_view bytes, std::size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative in these comparisons.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // This must precede the reads below: a sequence cut off by the end of the input has no byte
  // there.
  if (i + length > bytes.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8WithReplacements(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = SequenceLength(bytes, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Skipping a single byte lets the text resume at once: E2 82 41 gives two replacements, then
      // "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

json ReceivedData(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return json{{"data", std::string(bytes)}};
  return json{{"data", Utf8WithReplacements(bytes)}, {"base64", Base64Encode(bytes)}};
}

}  // namespace velm
