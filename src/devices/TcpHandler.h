// "tcp": a raw TCP connection from this machine to a host the user approved, over one request id. The page
// sends text with {"data": ...} and gets every burst the peer sends as {"data": ...} once the peer has been
// silent for 100 ms; {"close": true}, a failed send, the peer closing or the page's connection ending end
// the session.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/Subscriber.h"

namespace velm {

class TTcpClient;

struct TTcpRequest {
  std::string Address;
  int Port = 0;
  std::chrono::milliseconds Timeout{1000};
  std::size_t ReceiveBufferSize = 8192;
};

// The largest read a page may ask for: each session holds one buffer of this size.
constexpr std::size_t kMaxReceiveBufferSize = 1 << 20;

// Reads the request data; nullopt when "address" is empty or "port" is not a TCP port (1 to 65535).
// "receive_buffer_size" below 1 falls back to the default; above the limit it is cut to the limit.
std::optional<TTcpRequest> ParseTcpRequest(const json& data);

class TTcpHandler : public TSubscriber {
 public:
  TTcpHandler(SubscriberManager& manager, int code, std::string id);
  // Closes the socket (on the device thread, after this returns).
  ~TTcpHandler() override;

  // Main loop. Checks the request and the destination against the allow list (through the
  // TDestinationCheck service), then connects on the device I/O thread: {"result": "Connected"}, or the
  // connect error and the end marker. The main loop never waits for the network.
  void Start(TMessageData data) override;
  // Gives the session's place back, then ends the request.
  void Finish() override;

 private:
  void OnFollowUp(TMessageData& data);

  // Main loop only (and the destructor).
  std::shared_ptr<TTcpClient> client_;
  // This session's place among the agent's device sessions (TDeviceIo::AcquireSession), given back when the
  // request ends (before its end marker leaves), not when the last callback lets the handler go.
  // slotLock_ guards slot_: Finish may come from the main loop and the device thread at once.
  bool HasSlot();
  std::mutex slotLock_;
  std::shared_ptr<void> slot_;
};

}  // namespace velm
