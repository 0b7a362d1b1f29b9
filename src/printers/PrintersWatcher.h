// TPrintersWatcher: tells subscribers of printer changes: a printer added, deleted or modified, the default
// printer changed, and the printer list refreshed. One per process: the application creates and starts it
// and shares it with every dispatcher as a service (protocol/Services.h).
//
// Its thread polls one printer subscription of the print server every 250 ms (the server never waits for
// events itself), so an event reaches the subscribers well within 300 ms. It owns the default printer
// watcher (a change: flags 2, a record with "IsDefault" true and "Name") and the printers manager (after a
// printer was added or deleted, and on RefreshPrinters: flags 2, "Parameters" "Printers_List_Refreshed").
//
// Change flags (the spooler's PRINTER_CHANGE_* bits): 1 printer added, 2 printer changed, 4 printer
// deleted; the events of one printer within one poll are reported once, with their flags combined. A
// subscription with a mask hears every change whose flags share a bit with it.
//
// Threads: callbacks run on the watcher's thread or the default printer watcher's, one at a time (never
// two at once), without any of the watcher's locks held: a callback may subscribe or drop a subscription.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "printing/HarTypes.h"

namespace velm {

class TDefaultPrinterWatcher;
class TPrintersManager;

class TPrintersWatcher {
 public:
  // (change flags, the printer's record, always false)
  using TCallback = std::function<void(std::uint32_t flags, const TExtendedInfoPrinter& info, bool last)>;

  // The masks of the subscription requests.
  static constexpr std::uint32_t kCreationMask = 0x1;
  static constexpr std::uint32_t kDeletionMask = 0x4;
  static constexpr std::uint32_t kModificationMask = 0xFFFFFFFA;

  // A subscription; dropping it unsubscribes (after which its callback is no longer called, unless it is
  // running on another thread at that moment). May outlive the watcher.
  class TSubscription {
   public:
    virtual ~TSubscription() = default;
  };

  TPrintersWatcher();
  // Stops the threads (waits for a running poll, at most one print server round trip).
  ~TPrintersWatcher();

  // Subscribes to the print server's printer events and starts the threads. Answers false when the
  // server could not be reached: the watcher then keeps trying every few seconds. Call once.
  bool Start();

  // Callback hears every change whose flags share a bit with mask. Any thread.
  [[nodiscard]] std::unique_ptr<TSubscription> Subscribe(std::uint32_t mask, TCallback callback);

  // Refreshes the printer list and reports it to the subscribers (flags 2). Any thread.
  void RefreshPrinters();

  // The subscriptions now held. Any thread.
  std::size_t SubscriptionCount() const;

 private:
  struct Registry;
  class Impl;
  void Dispatch(std::uint32_t flags, const TExtendedInfoPrinter& info);

  std::shared_ptr<Registry> registry_;
  std::unique_ptr<TPrintersManager> manager_;
  std::unique_ptr<TDefaultPrinterWatcher> defaultWatcher_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm
