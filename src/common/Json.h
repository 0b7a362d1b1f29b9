// Typed look-ups into JSON objects: a key that is absent, or whose value has another JSON type than the
// one asked for, yields the caller's default. Replies use ordered_json so that members keep their order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace velm {

using json = nlohmann::ordered_json;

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
