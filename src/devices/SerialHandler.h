// "serial": a session with one serial port over one request id. The page opens the port with its line
// settings, writes text, receives what the device sends (released by a terminator), reads and drives the
// modem lines, and closes the port with {"close": true}. The session ends, and the port closes, when the
// page closes it, when the port fails, or when the connection ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/SerialPort.h"
#include "protocol/Subscriber.h"

namespace velm {

class TSerialSession;

// The request's "data", checked.
struct TSerialRequest {
  std::string Port;
  TSerialParams Params;
  // Releases buffered received text when it appears in it; empty: every piece is sent as it arrives.
  std::string Terminator = "\r\n";
};

// Reads the request data; nullopt when "port" is empty, "baud_rate" is 0 or a line setting is missing or
// out of range (the page then gets the parameters error).
std::optional<TSerialRequest> ParseSerialRequest(const json& data);

class TSerialHandler : public TSubscriber {
 public:
  TSerialHandler(SubscriberManager& manager, int code, std::string id);
  // Closes the port (on the device thread, after this returns).
  ~TSerialHandler() override;

  // Main loop. Checks the request and starts opening the port on the device I/O thread: attempts repeat
  // with a short pause until the open time-out (180 s), then the time-out error ends the session. The
  // main loop never waits for the port.
  void Start(TMessageData data) override;
  // Gives the session's place back, then ends the request.
  void Finish() override;

 private:
  // A follow-up (main loop): "close" ends the session at once; the rest runs on the device thread in
  // arrival order (held until the port is open).
  void OnFollowUp(TMessageData& data);

  // Main loop only (and the destructor).
  std::shared_ptr<TSerialSession> session_;
  // This session's place among the agent's device sessions (TDeviceIo::AcquireSession), given back when the
  // request ends (before its end marker leaves), not when the last callback lets the handler go.
  // slotLock_ guards slot_: Finish may come from the main loop and the device thread at once.
  bool HasSlot();
  std::mutex slotLock_;
  std::shared_ptr<void> slot_;
};

}  // namespace velm
