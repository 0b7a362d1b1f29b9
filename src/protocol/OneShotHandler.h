// The base of handlers whose request gets exactly one answer (a reply object, or an error) and then ends.
// The subclass computes the answer and says, per request, whether that may take long; the base runs it
// in the right place and sends it.
#pragma once

#include <string>

#include "protocol/Subscriber.h"

namespace velm {

class TOneShotHandler : public TSubscriber {
 public:
  // Quick answers run here on the main loop. Slow ones run on the connection's worker queue
  // (SubscriberManager::RunInOrder), so the main loop goes on serving every page and one page's slow
  // requests are answered in the order they arrived. Either way the request takes no follow-ups: a later
  // message with its id is a new request. A failure is answered with ReportError(text, 1) and Finish.
  void Start(TMessageData data) final;

 protected:
  TOneShotHandler(SubscriberManager& manager, int code, std::string id);

  int Code() const { return code_; }
  // Whether the answer to this request may take long (an RSA key generation, a font scan, a query that
  // waits for the print server). Called once, on the main loop.
  virtual bool IsSlow() const = 0;
  // The reply object for the request's "data" (an object; {} when the page sent none). Throws with the
  // text for the page.
  virtual json Answer(const json& data) = 0;

 private:
  void Reply(const json& data);
  const int code_;
};

}  // namespace velm
