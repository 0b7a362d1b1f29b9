/*
 * Bounds the nesting of page JSON before parsing it, and reads single members out of parsed
 * values. The scan counts brackets outside strings, so a text that is too deep is refused before
 * the recursive work starts. The look-ups first test that they were given an object, then find the
 * key and check its type, so a value of the wrong shape gives the fallback instead of an
 * exception.
 */
#include "common/Json.h"

namespace velm {

bool NestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With limit 2, "[[]]" passes and "[[[" answers true at its third bracket.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Bracket kinds are not matched here; the parser that runs afterwards refuses a mismatch.
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

json ParsePageJson(std::string_view text) {
  if (NestedDeeperThan(text, kMaxJsonDepth))
    throw EJsonInvalid("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    // Library exceptions are turned into EJsonInvalid, so callers handle one type for both
    // refusals.
    return json::parse(text);
  } catch (const json::exception& e) {
    throw EJsonInvalid(e.what());
  }
}

std::string JsonString(const json& object, const char* key, const std::string& def) {
  if (!object.is_object()) return def;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : def;
}

std::int64_t JsonInt(const json& object, const char* key, std::int64_t def) {
  if (!object.is_object()) return def;
  auto it = object.find(key);
  if (it == object.end()) return def;
  // Tested first because is_number_integer is also true for unsigned values.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return def;
}

double JsonNumber(const json& object, const char* key, double def) {
  if (!object.is_object()) return def;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : def;
}

bool JsonBool(const json& object, const char* key, bool def) {
  if (!object.is_object()) return def;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : def;
}

json JsonObject(const json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_object()) return *it;
  }
  return json::object();
}

json JsonArray(const json& object, const char* key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) return *it;
  }
  return json::array();
}

bool JsonHas(const json& object, const char* key, json::value_t type) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  // The comparison is exact: a parsed 5 is stored as number_unsigned, so asking for number_integer
  // answers false.
  return it != object.end() && it->type() == type;
}

}  // namespace velm
