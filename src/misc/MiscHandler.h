// TMiscHandler answers the short one-shot requests: version, ping, fonts, serial ports, the
// connection certificate, the MAC address, the user name and the printer questions. Each request gets one
// handler, which sends its reply with SendResult(reply, true) and is gone. "ping" is the simplest handler
// of the agent and the pattern for the others.
#pragma once

#include <string>

#include "protocol/OneShotHandler.h"

namespace velm {

class TMiscHandler : public TOneShotHandler {
 public:
  TMiscHandler(SubscriberManager& manager, int code, std::string id);

  // The reply object of one request type, or an empty object for a type this handler does not answer.
  // Throws std::runtime_error with the page's text on failure.
  json Answer(const json& data) override;

 protected:
  // The fonts, the connection certificate and the printer questions may take long.
  bool IsSlow() const override;
};

// "public_key" of "session_certificate": the Base64 text wrapped for the RSA PUBLIC KEY block. Going along
// the text, CR LF is inserted after the first character at column 64 or beyond that is a break character
// ("+", "/", "0"-"9", "=", "A"-"P", "g"-"z"); counting restarts after each break; nothing follows the last
// line.
std::string WrapPublicKeyText(const std::string& base64);

}  // namespace velm
