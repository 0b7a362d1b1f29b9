// libFuzzer target: a binary message from a page, read as a binary request.
// Properties: nothing crashes; the payload window lies inside the message, between its header and the
// 10-byte trailer; the id is valid UTF-8 and survives a reply envelope.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/Envelope.h"

using velm::json;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const std::size_t headSize = size < 5 ? size : 5;
  const std::size_t tailSize = size < velm::kBinaryIdSize ? size : velm::kBinaryIdSize;
  const velm::TBinaryEnvelope envelope =
      velm::ParseBinaryEnvelope(size, message.first(headSize), message.last(tailSize));

  using Status = velm::TBinaryEnvelope::Status;
  if (size < velm::kMinBinaryMessageSize) {
    Check(envelope.status == Status::NoId);
    return 0;
  }
  Check(envelope.status != Status::NoId);
  // The id is valid UTF-8: a strict serialisation does not throw.
  (void)json(envelope.id).dump(-1, ' ', false, json::error_handler_t::strict);
  if (envelope.status == Status::Ok) {
    Check(envelope.kind == 0 || envelope.kind == 1);
    Check(envelope.payloadOffset == (envelope.kind == 0 ? 4u : 5u));
    Check(envelope.payloadEnd == size - velm::kBinaryTrailerSize);
    Check(envelope.payloadOffset <= envelope.payloadEnd);
  }
  return 0;
}
