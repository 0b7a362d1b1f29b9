// The wire format of the page protocol: request envelopes (text and binary) and reply envelopes. Pure
// functions over bytes, shared by the dispatcher and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/Json.h"

namespace velm {

inline constexpr std::string_view kNoId = "NO_ID";
inline constexpr std::string_view kIdNotFoundError = "Error: Malformed message. ID not found";
inline constexpr std::string_view kNotSupportedError =
    "Error: Malformed message. Operation not supported or invalid message";

// A text request as read from its envelope.
struct TTextEnvelope {
  std::string id;        // "id" as text: a string unchanged, a number in decimal
  bool hasType = false;  // "type" present and a string
  std::string type;
  std::string data;  // "data" when it is a string, else "{}"
};

// Reads a text message. Returns nothing when the text is not a JSON object, is nested deeper than
// kMaxJsonDepth, or has no usable "id" (absent, or neither a string nor a number): all of these are
// answered with the "NO_ID" error.
std::optional<TTextEnvelope> ParseTextEnvelope(std::string_view text);

// The "id" member as text: a string unchanged; an integer in decimal; a number with a fraction or an
// exponent in its shortest decimal form ("7.5"; 1e3 gives "1000"). Nothing for other JSON types.
std::optional<std::string> IdText(const json& id);

// Parses a request's "data" text. Throws std::runtime_error with the page's text when it is not JSON or is
// nested too deeply.
json ParseRequestData(std::string_view data);

// Reply envelopes, compact JSON with their members in this order. The Append forms write after what out
// holds, so that a sender can reuse one buffer.
std::string ResultEnvelope(std::string_view id, const json& data);      // {"id","type":"message","data"}
std::string EndEnvelope(std::string_view id);                           // {"id","type":"message","last":true}
std::string ErrorEnvelope(std::string_view id, std::string_view text);  // {"id","type":"error","data"}
void AppendResultEnvelope(std::string& out, std::string_view id, const json& data);
void AppendEndEnvelope(std::string& out, std::string_view id);
void AppendErrorEnvelope(std::string& out, std::string_view id, std::string_view text);
// Appends text as a JSON string literal (quotes included), escaped as the JSON writer does; invalid UTF-8
// is replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// UTF-8 decoding of outside bytes: valid sequences are kept, every invalid byte becomes U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// A binary request: header "cpj" 0x02 (kind 0) or "cpjg" 0x02 (kind 1), payload, 2 unused bytes, 8-byte id.
inline constexpr std::uint64_t kMinBinaryMessageSize = 15;
inline constexpr std::uint64_t kBinaryTrailerSize = 10;
inline constexpr std::size_t kBinaryIdSize = 8;

struct TBinaryEnvelope {
  enum class Status { NoId, Unsupported, Ok };
  Status status = Status::NoId;
  std::string id;                   // the last 8 bytes decoded as UTF-8 (Unsupported and Ok)
  int kind = -1;                    // 0 or 1 (Ok)
  std::uint64_t payloadOffset = 0;  // the payload is [payloadOffset, size - 10)
  std::uint64_t payloadEnd = 0;
};

// Reads a binary message of size bytes from its first bytes (head, at least 5 when size allows) and its
// last 8 bytes (tail; ignored when size < 15).
TBinaryEnvelope ParseBinaryEnvelope(std::uint64_t size, std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> tail);

}  // namespace velm
