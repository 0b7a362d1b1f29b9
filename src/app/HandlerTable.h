// The agent's message type table: every request type in its fixed order, with its code and the handler
// class that serves it. Adding a request type touches its feature folder and one line here.
#pragma once

#include <memory>

#include "protocol/DestinationCheck.h"
#include "protocol/MessageTypes.h"

namespace velm {

TMessageTypeTable AgentMessageTypes();

// The approval of TCP destinations by the site lists: allowed only when CheckSite says so for "host:port".
std::shared_ptr<TDestinationCheck> SiteListDestinationCheck();

}  // namespace velm
