// What a message dispatcher needs from the connection that owns it. Implemented by the server's WebSocket
// session; tests use a recording connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velm {

class Connection {
 public:
  virtual ~Connection() = default;
  // Queue a text / binary message. Safe from any thread, never blocks on the network; messages of one
  // connection are written in the order of these calls. Once the connection has ended they are dropped.
  // The bytes are copied before the call returns.
  virtual void SendText(std::string_view text) = 0;
  virtual void SendBinary(std::span<const std::uint8_t> bytes) = 0;
  // The page's origin as received in the upgrade request.
  virtual const std::string& Origin() const = 0;
};

}  // namespace velm
