// The message dispatcher of one connection.
#pragma once

#include <string>

#include "common/SpoolFile.h"

namespace velm {

// Abstract contract: what a connection hands its complete messages to. All methods run on the main loop,
// in arrival order for the connection.
class SubscriberManager {
 public:
  virtual ~SubscriberManager() = default;
  // A complete, non-empty text message.
  virtual void HandleText(std::string message) = 0;
  // A complete binary message, spooled; the dispatcher (or the handler it creates) owns the file now.
  virtual void HandleBinary(SpoolFile message) = 0;
  // The connection has ended: release every subscriber; nothing is sent afterwards.
  virtual void Shutdown() = 0;
};

}  // namespace velm
