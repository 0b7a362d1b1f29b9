#include "printers/PrintersWatcher.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "printers/DefaultPrinterWatcher.h"
#include "printers/PrintersManager.h"
#include "printing/PrintServer.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollEvery{250};
constexpr std::chrono::seconds kRetryEvery{5};

constexpr std::uint32_t kPrinterAdded = 0x1;
constexpr std::uint32_t kPrinterChanged = 0x2;
constexpr std::uint32_t kPrinterDeleted = 0x4;

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// The record of a printer event: the printer's full record while it exists, else its name and status.
TExtendedInfoPrinter EventRecord(const std::string& name, std::uint32_t flags,
                                 std::optional<std::uint32_t> status) {
  TExtendedInfoPrinter record;
  if (!(flags & kPrinterDeleted)) {
    try {
      const auto snapshot = ThePrintServer().TakeSnapshot(TSnapshotDetail::Full, name);
      if (!snapshot->Records().empty()) record = snapshot->Records().front();
    } catch (const std::exception&) {
      // The server stopped answering: the event still goes out with what it carried.
    }
  }
  if (!record.Name.HasValue()) {
    record.Name = name;
    record.Caption = name;
  }
  if (status) record.PrinterState = *status;
  if (record.PrinterState.HasValue()) {
    record.Status = Joined(PrinterStatusNames(record.PrinterState.Value()));
    record.StatusInfo = static_cast<std::uint16_t>(record.PrinterState.Value() & 0xFFFF);
  }
  return record;
}

}  // namespace

// The subscriptions, shared with the subscription objects so that they can leave after the watcher is gone.
struct TPrintersWatcher::Registry {
  // lock guards entries and serial; never held while a callback runs.
  std::mutex lock;
  struct Entry {
    std::uint32_t Mask;
    std::shared_ptr<TCallback> Callback;
  };
  std::map<std::uint64_t, Entry> entries;  // by serial: the order of subscription
  std::uint64_t serial = 0;
  // dispatching is held while one change is being reported, so reports never overlap (recursive: a
  // callback may ask for a refresh, which reports at once).
  std::recursive_mutex dispatching;
};

namespace {
class TRegistrySubscription : public TPrintersWatcher::TSubscription {
 public:
  explicit TRegistrySubscription(std::function<void()> leave) : leave_(std::move(leave)) {}
  ~TRegistrySubscription() override { leave_(); }

 private:
  std::function<void()> leave_;
};
}  // namespace

// The watcher's thread and its subscription.
class TPrintersWatcher::Impl {
 public:
  explicit Impl(TPrintersWatcher& owner) : owner_(owner) {}
  ~Impl() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    bool subscribed = true;
    try {
      events_ = ThePrintServer().Subscribe(PrintServer::TEvents::Printers);
    } catch (const std::exception& e) {
      logger().Error("In PrintersWatcher: " + std::string(e.what()));
      subscribed = false;
    }
    thread_ = std::thread([this] { Run(); });
    return subscribed;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (wake_.wait_for(hold, events_ ? kPollEvery : std::chrono::milliseconds(kRetryEvery),
                         [&] { return stopping_; }))
        return;
      hold.unlock();
      try {
        if (!events_) events_ = ThePrintServer().Subscribe(PrintServer::TEvents::Printers);
        Report(events_->Take());
      } catch (const std::exception&) {
        events_.reset();  // subscribe again after a pause
      }
      hold.lock();
    }
  }

  void Report(const std::vector<TPrintServerEvent>& events) {
    // One report per printer and poll, its flags combined, in the order of the printers' first events.
    std::vector<std::pair<std::string, std::uint32_t>> changed;
    std::map<std::string, std::uint32_t> status;
    for (const auto& event : events) {
      const std::uint32_t flags = event.What == TPrintServerEvent::PrinterAdded     ? kPrinterAdded
                                  : event.What == TPrintServerEvent::PrinterDeleted ? kPrinterDeleted
                                                                                    : kPrinterChanged;
      auto known = std::find_if(changed.begin(), changed.end(),
                                [&](const auto& c) { return c.first == event.PrinterName; });
      if (known == changed.end())
        changed.emplace_back(event.PrinterName, flags);
      else
        known->second |= flags;
      if (event.PrinterStatus) status[event.PrinterName] = *event.PrinterStatus;
    }
    // A printer that came or went refreshes the list first: a page that hears of the change and asks for
    // the printers then gets the new list ("Printers_List_Refreshed" comes before the change).
    if (std::any_of(changed.begin(), changed.end(),
                    [](const auto& c) { return (c.second & (kPrinterAdded | kPrinterDeleted)) != 0; }))
      owner_.manager_->Refresh();
    for (const auto& [name, flags] : changed) {
      const auto found = status.find(name);
      owner_.Dispatch(
          flags,
          EventRecord(name, flags, found == status.end() ? std::nullopt : std::optional(found->second)));
    }
  }

  TPrintersWatcher& owner_;
  std::unique_ptr<TPrintServerEvents> events_;  // the watcher's thread once started
  // lock_ guards stopping_; wake_ ends the pause between polls at once when stopping.
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // joined by the destructor
};

TPrintersWatcher::TPrintersWatcher() : registry_(std::make_shared<Registry>()) {
  manager_ = std::make_unique<TPrintersManager>([this] {
    TExtendedInfoPrinter info;
    info.Parameters = std::string("Printers_List_Refreshed");
    Dispatch(kPrinterChanged, info);
  });
  defaultWatcher_ = std::make_unique<TDefaultPrinterWatcher>([this](const std::string& name) {
    manager_->Refresh();
    TExtendedInfoPrinter info;
    info.IsDefault = true;
    info.Name = name;
    Dispatch(kPrinterChanged, info);
  });
  impl_ = std::make_unique<Impl>(*this);
}

TPrintersWatcher::~TPrintersWatcher() {
  // The threads go first: nothing reports while the members they use are destroyed.
  impl_.reset();
  defaultWatcher_.reset();
}

bool TPrintersWatcher::Start() {
  defaultWatcher_->Start();
  return impl_->Start();
}

std::unique_ptr<TPrintersWatcher::TSubscription> TPrintersWatcher::Subscribe(std::uint32_t mask,
                                                                             TCallback callback) {
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> hold(registry_->lock);
    serial = ++registry_->serial;
    registry_->entries[serial] = {mask, std::make_shared<TCallback>(std::move(callback))};
  }
  std::weak_ptr<Registry> registry = registry_;
  return std::make_unique<TRegistrySubscription>([registry, serial] {
    if (auto alive = registry.lock()) {
      std::lock_guard<std::mutex> hold(alive->lock);
      alive->entries.erase(serial);
    }
  });
}

void TPrintersWatcher::RefreshPrinters() { manager_->Refresh(); }

std::size_t TPrintersWatcher::SubscriptionCount() const {
  std::lock_guard<std::mutex> hold(registry_->lock);
  return registry_->entries.size();
}

void TPrintersWatcher::Dispatch(std::uint32_t flags, const TExtendedInfoPrinter& info) {
  std::lock_guard<std::recursive_mutex> dispatching(registry_->dispatching);
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TCallback>>> callbacks;
  {
    std::lock_guard<std::mutex> hold(registry_->lock);
    for (const auto& [serial, entry] : registry_->entries)
      if ((entry.Mask & flags) && entry.Callback && *entry.Callback)
        callbacks.emplace_back(serial, entry.Callback);
  }
  for (const auto& [serial, callback] : callbacks) {
    {
      // A callback before this one may have dropped this subscription.
      std::lock_guard<std::mutex> hold(registry_->lock);
      if (!registry_->entries.contains(serial)) continue;
    }
    try {
      (*callback)(flags, info, false);
    } catch (const std::exception& e) {
      logger().Error("A printer change report failed: " + std::string(e.what()));
    }
  }
}

}  // namespace velm
