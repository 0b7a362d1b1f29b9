// TPrinterEventsHandler serves the printer watcher requests of the printer information handlers:
// "on_printer_creation", "on_printer_deletion" and "on_printer_modification" subscribe the request to the
// printers watcher with the mask of its type (1, 4, 0xFFFFFFFA) and answer {"result": "OK"} while the
// request stays open; each change then arrives as {"event": <flags>, "update": <printer record>}. A later
// message with the same id whose data is {"close": true} ends the request; anything else is ignored.
// "refresh_printers" refreshes the printer list and answers {"result": "OK"}.
//
// The subscription belongs to the handler: it goes when the request ends or its connection does.
// Threads: Start and follow-ups on the main loop; events arrive on the watcher's threads.
#pragma once

#include <memory>
#include <string>

#include "printers/PrintersWatcher.h"
#include "protocol/Subscriber.h"

namespace velm {

class TPrinterEventsHandler : public TSubscriber {
 public:
  TPrinterEventsHandler(SubscriberManager& manager, int code, std::string id);
  void Start(TMessageData data) override;

 private:
  const int code_;
  // Main loop (Start, Finish) and the destructor; the watcher's callback holds this handler weakly.
  std::unique_ptr<TPrintersWatcher::TSubscription> subscription_;
};

}  // namespace velm
