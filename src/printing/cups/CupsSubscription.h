// TCupsSubscription: a CUPS event subscription for all queues (Create-Printer-Subscriptions on the server's
// root, notify-pull-method ippget), read with Get-Notifications.
//
// CUPS answers Get-Notifications at once even when asked to wait, so the owner polls (every 100-250 ms is
// enough for an event to reach a page within 300 ms; never a loop without a pause). The lease is short and
// renewed while polling, so that a subscription of an agent that died goes away by itself. A subscription
// the server no longer knows (it restarted) is made again by the next Take.
//
// Threads: one thread at a time; requests go through that thread's default connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "printing/PrintServer.h"

namespace velm {

class TCupsSubscription : public TPrintServerEvents {
 public:
  // Subscribes to the events (IPP notify-events keywords); throws EPrinter when the server does not answer
  // or refuses.
  explicit TCupsSubscription(std::vector<std::string> events);
  // Cancels the subscription (one round trip; failures are ignored: the lease ends it anyway).
  ~TCupsSubscription() override;

  std::vector<TPrintServerEvent> Take() override;

  int Id() const { return id_; }

 private:
  void Create();
  void Renew();

  std::vector<std::string> events_;
  int id_ = 0;
  int nextSequence_ = 1;
  std::chrono::steady_clock::time_point renewedAt_;
};

}  // namespace velm
