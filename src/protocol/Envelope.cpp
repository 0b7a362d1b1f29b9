/*
 * Reads page messages into envelope structs and writes the reply envelopes as compact JSON text. A
 * text request is parsed in two stages: the outer object yields id, type and a data string, and
 * that string is parsed separately by ParseRequestData, so a fault in the data can still be
 * answered under the request's own id. Binary requests are recognised from their first and last
 * bytes alone, without the payload in memory. The functions keep no state between calls. Strings
 * written here pass through the same UTF-8 check, so a reply stays valid whatever bytes came in.
 */
#include "protocol/Envelope.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace velm {

namespace {

// Length of the valid UTF-8 sequence (RFC 3629) starting at p, or 0 when the byte there starts none.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Tests the continuation byte at offset i. The length test comes first, so a sequence cut off by
  // the end of the input counts as invalid and is not read past. The narrower bounds passed below
  // apply to the second byte only.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would be an overlong form of a character that fits in two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 to ED BF would encode the surrogates U+D800 to U+DFFF, which are not characters in
  // UTF-8.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point; a higher second byte would go beyond it.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Leaves the object open: the caller appends the other members and the closing brace.
void AppendId(std::string& out, std::string_view id) {
  out.append(R"({"id":)");
  AppendJsonString(out, id);
}

}  // namespace

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = Utf8SequenceLength(p + i, bytes.size() - i);
    if (len == 0) {
      out.append(kReplacement);
      // Only one byte is skipped, so decoding resumes at the very next byte. E2 82 41 gives two
      // replacement characters and then "A": the broken sequence does not swallow the letter after
      // it.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = p[i];
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          std::size_t len = Utf8SequenceLength(p + i, text.size() - i);
          if (len == 0) {
            out.append(kReplacement);
          } else {
            out.append(text.substr(i, len));
            // The increment at the end of the loop adds the last byte of the sequence.
            i += len - 1;
          }
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::optional<std::string> IdText(const json& id) {
  switch (id.type()) {
    case json::value_t::string:
      return id.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(id.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(id.get<std::uint64_t>());
    case json::value_t::number_float: {
      const double x = id.get<double>();
      // A number too large for a double has no decimal form to give back.
      if (!std::isfinite(x)) return std::nullopt;
      // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow, so 7.0 gives
      // "7" rather than "7.0".
      if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<std::int64_t>(x));
      return id.dump();  // shortest form that reads back as the same number
    }
    default:
      return std::nullopt;
  }
}

std::optional<TTextEnvelope> ParseTextEnvelope(std::string_view text) {
  // Depth is measured on the raw text, before a value is built from it.
  if (NestedDeeperThan(text, kMaxJsonDepth)) return std::nullopt;
  json envelope = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object()) return std::nullopt;  // also a parse failure (discarded value)

  auto idIt = envelope.find("id");
  if (idIt == envelope.end()) return std::nullopt;
  std::optional<std::string> id = IdText(*idIt);
  if (!id) return std::nullopt;

  TTextEnvelope out;
  out.id = std::move(*id);
  // A missing or non-string type is not a failure here: hasType stays false, and the caller can
  // still reply with the id.
  if (auto it = envelope.find("type"); it != envelope.end() && it->is_string()) {
    out.hasType = true;
    out.type = std::move(it->get_ref<std::string&>());
  }
  // An object placed directly in "data" counts as absent: {"id":1,"data":{"a":1}} yields id "1"
  // and data "{}".
  if (auto it = envelope.find("data"); it != envelope.end() && it->is_string())
    out.data = std::move(it->get_ref<std::string&>());
  else
    out.data = "{}";
  return out;
}

// Accepts any JSON value, not only objects; an empty text is not JSON and throws.
json ParseRequestData(std::string_view data) {
  if (NestedDeeperThan(data, kMaxJsonDepth))
    throw std::runtime_error("Error: Malformed message. The \"data\" member is nested too deeply");
  json value = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    throw std::runtime_error("Error: Malformed message. The \"data\" member is not valid JSON");
  return value;
}

void AppendResultEnvelope(std::string& out, std::string_view id, const json& data) {
  AppendId(out, id);
  out.append(R"(,"type":"message","data":)");
  // Serialise straight into the envelope (what json::dump does internally, without its own string).
  nlohmann::detail::serializer<json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                json::error_handler_t::replace);
  // The two false arguments select compact output and leave non-ASCII characters unescaped.
  serializer.dump(data, false, false, 0);
  out.push_back('}');
}

void AppendEndEnvelope(std::string& out, std::string_view id) {
  AppendId(out, id);
  out.append(R"(,"type":"message","last":true})");
}

void AppendErrorEnvelope(std::string& out, std::string_view id, std::string_view text) {
  AppendId(out, id);
  out.append(R"(,"type":"error","data":)");
  AppendJsonString(out, text);
  out.push_back('}');
}

std::string ResultEnvelope(std::string_view id, const json& data) {
  std::string out;
  // Only a starting size: the length of data is not known here, and the string grows as needed.
  out.reserve(64 + id.size());
  AppendResultEnvelope(out, id, data);
  return out;
}

std::string EndEnvelope(std::string_view id) {
  std::string out;
  // The fixed text takes 38 bytes, so an id that needs no escaping fits without a second
  // allocation.
  out.reserve(48 + id.size());
  AppendEndEnvelope(out, id);
  return out;
}

std::string ErrorEnvelope(std::string_view id, std::string_view text) {
  std::string out;
  out.reserve(40 + id.size() + text.size());
  AppendErrorEnvelope(out, id, text);
  return out;
}

TBinaryEnvelope ParseBinaryEnvelope(std::uint64_t size, std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> tail) {
  TBinaryEnvelope out;
  // 15 is the longer header (5) plus the trailer (10). A kind 1 message of that size has an empty
  // payload, [5, 5). A short read of the tail also ends here, with status NoId.
  if (size < kMinBinaryMessageSize || tail.size() < kBinaryIdSize) return out;
  // The id is decoded before the header is examined, so that an Unsupported message can be
  // answered under it. Each invalid byte becomes three, so the text may be longer than 8 bytes.
  out.id = SanitizeUtf8(std::string_view(
      reinterpret_cast<const char*>(tail.data()) + tail.size() - kBinaryIdSize, kBinaryIdSize));
  static constexpr std::uint8_t kJob[] = {0x63, 0x70, 0x6A, 0x02};
  static constexpr std::uint8_t kGroup[] = {0x63, 0x70, 0x6A, 0x67, 0x02};
  // The two headers differ in their fourth byte, so a message cannot match both.
  if (head.size() >= sizeof kJob && std::memcmp(head.data(), kJob, sizeof kJob) == 0) {
    out.kind = 0;
    out.payloadOffset = sizeof kJob;
  } else if (head.size() >= sizeof kGroup && std::memcmp(head.data(), kGroup, sizeof kGroup) == 0) {
    out.kind = 1;
    out.payloadOffset = sizeof kGroup;
  } else {
    out.status = TBinaryEnvelope::Status::Unsupported;
    return out;
  }
  out.status = TBinaryEnvelope::Status::Ok;
  // Cannot wrap, since size is at least 15 here. A kind 0 message of 100 bytes has its payload at
  // [4, 90).
  out.payloadEnd = size - kBinaryTrailerSize;
  return out;
}

}  // namespace velm
