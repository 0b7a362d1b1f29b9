// Typed look-ups into JSON objects: a key that is absent, or whose value has another JSON type than the
// one asked for, yields the caller's default. Replies use ordered_json so that members keep their order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velm {

using json = nlohmann::ordered_json;

// Deeper nesting than this in any JSON a page sends (envelopes, request data, job metadata, printer and
// URL descriptors, group lists, scan and port settings) is refused: values are copied, compared and
// destroyed recursively, and a page must not be able to exhaust a thread's stack with brackets.
inline constexpr int kMaxJsonDepth = 256;

// True when text nests arrays and objects deeper than limit (strings are skipped). Linear, no allocation.
bool NestedDeeperThan(std::string_view text, int limit);

// Text that is not JSON, or nests deeper than kMaxJsonDepth.
class EJsonInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON that came from a page: every parse of page input goes through here. Throws EJsonInvalid
// with a short reason (the parser's message, or the depth bound) when the text is not valid JSON or is
// nested deeper than kMaxJsonDepth; the depth is checked before anything is built.
json ParsePageJson(std::string_view text);

std::string JsonString(const json& object, const char* key, const std::string& def = {});
// Integers only (a number with a fraction counts as another type).
std::int64_t JsonInt(const json& object, const char* key, std::int64_t def = 0);
double JsonNumber(const json& object, const char* key, double def = 0);
bool JsonBool(const json& object, const char* key, bool def = false);
// The member when it is an object (or array), else an empty object (or array).
json JsonObject(const json& object, const char* key);
json JsonArray(const json& object, const char* key);
bool JsonHas(const json& object, const char* key, json::value_t type);

}  // namespace velm
