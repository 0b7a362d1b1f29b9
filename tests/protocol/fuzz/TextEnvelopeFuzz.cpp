// libFuzzer target: a text message from a page, read as a request envelope and answered.
// Properties: nothing crashes; every reply envelope is valid JSON that carries the request id back.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "protocol/Envelope.h"

using velm::json;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A reply must parse, and its "id" must be the request's id (as the UTF-8 the page can read).
void CheckReply(const std::string& reply, const std::string& id) {
  json parsed = json::parse(reply, nullptr, false);
  Check(parsed.is_object() && parsed["id"].is_string());
  Check(parsed["id"].get<std::string>() == velm::SanitizeUtf8(id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes as an id and as an error text still give a valid envelope.
  const std::string raw(text);
  CheckReply(velm::ErrorEnvelope(raw, raw), raw);
  CheckReply(velm::EndEnvelope(raw), raw);

  std::optional<velm::TTextEnvelope> envelope = velm::ParseTextEnvelope(text);
  if (!envelope) return 0;
  CheckReply(velm::ErrorEnvelope(envelope->id, "Error"), envelope->id);
  try {
    json request = velm::ParseRequestData(envelope->data);
    const std::string reply = velm::ResultEnvelope(envelope->id, json{{"echo", request}});
    CheckReply(reply, envelope->id);
  } catch (const std::runtime_error&) {
    // "data" that is not JSON or is too deep: the dispatcher answers it with an error envelope.
  }
  return 0;
}
