// The render worker slots: at most N documents are drawn at once (setting RenderWorkers, default the
// number of processor cores), and a free slot goes to the lanes in turn, so a page that sends many
// documents gets one slot while every other page with a document waiting gets the next ones. A slot is
// held for drawing only: downloads, the duplex prompt and submission hold none.
//
// Threads: any thread; Acquire blocks until a slot is free (or the runner stops).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace velm {

class TRenderSlots {
 public:
  // A slot held; given back when it goes.
  class TSlot {
   public:
    explicit TSlot(TRenderSlots* owner) : owner_(owner) {}
    TSlot(TSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    TSlot& operator=(TSlot&&) = delete;
    ~TSlot() {
      if (owner_) owner_->Release();
    }

   private:
    TRenderSlots* owner_;
  };

  // Names the lane of the calling thread for as long as it lives (the job runner's lanes).
  class TLaneScope {
   public:
    explicit TLaneScope(const std::string& lane);
    ~TLaneScope();
    TLaneScope(const TLaneScope&) = delete;
    TLaneScope& operator=(const TLaneScope&) = delete;
  };

  explicit TRenderSlots(std::size_t slots);
  // The slot for the calling thread's lane (a thread outside any lane is a lane of its own). Throws
  // std::runtime_error once Stop was called.
  TSlot Acquire();
  // Wakes every waiter with the refusal (the agent is ending).
  void Stop();

  // The process-wide slots, RenderWorkers of them.
  static TRenderSlots& Instance();

 private:
  void Release();
  void HandOutLocked();

  // Guards everything below.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
  // Lanes with a waiter, in the order they get a slot; a lane is in it at most once.
  std::deque<std::string> turn_;
  // Waiters per lane, and slots granted to a lane but not yet taken by its waiter.
  std::map<std::string, std::size_t> waiting_;
  std::map<std::string, std::size_t> granted_;
  bool stopped_ = false;
};

}  // namespace velm
