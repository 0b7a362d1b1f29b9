/*
 * Both lookups scan the caller's table in order and take the first match; a returned entry pointer
 * is valid only while that table exists.
 */
#include "protocol/MessageTypes.h"

namespace velm {

int GetMessageType(std::string_view type, TMessageTypeTable table) {
  // Without the empty check, a request whose type is "" would match a binary kind's entry.
  for (const TMessageType& entry : table)
    if (!entry.type.empty() && entry.type == type) return entry.code;
  return -1;
}

const TMessageType* FindMessageType(int code, TMessageTypeTable table) {
  for (const TMessageType& entry : table)
    if (entry.code == code) return &entry;
  return nullptr;
}

}  // namespace velm
