// libFuzzer target: JSON a page sends (job metadata, printer and URL descriptors, group lists), read with
// the bounded parser every feature uses.
// Properties: nothing crashes; what parses nests no deeper than the bound, and reads back as itself from
// its serialisation; what is refused is refused with the parser's own exception type only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/Json.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velm::json value;
  try {
    value = velm::ParsePageJson(text);
  } catch (const velm::EJsonInvalid&) {
    return 0;
  }
  const std::string dumped = value.dump(-1, ' ', false, velm::json::error_handler_t::replace);
  Check(!velm::NestedDeeperThan(dumped, velm::kMaxJsonDepth));
  const velm::json copy = value;  // a copy recurses as deep as the value
  Check(velm::ParsePageJson(dumped) == copy || dumped.find("\xEF\xBF\xBD") != std::string::npos);
  return 0;
}
