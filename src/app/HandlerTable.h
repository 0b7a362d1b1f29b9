// The agent's message type table: every request type in its fixed order, with its code and the handler
// class that serves it. Adding a request type touches its feature folder and one line here.
#pragma once

#include "protocol/MessageTypes.h"

namespace velm {

TMessageTypeTable AgentMessageTypes();

}  // namespace velm
