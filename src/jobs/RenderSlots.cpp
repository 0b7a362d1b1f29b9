/*
 * Shares a fixed number of slots among lanes in rotation. Acquire counts the caller as a waiter of
 * its lane, hands out what is free and sleeps until the lane has a grant; destroying the TSlot
 * returns the slot and hands it on. Grants belong to a lane, not a thread, so whichever of its
 * waiters wakes first takes one. If the only slot is held while A, A and B arrive, they are served
 * A, B, A.
 */
#include "jobs/RenderSlots.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "config/ConfigManager.h"

namespace velm {

namespace {

thread_local std::string currentLane;

std::string LaneOfThisThread() {
  if (!currentLane.empty()) return currentLane;
  char key[48];
  std::snprintf(key, sizeof key, "thread:%zu", std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return key;
}

}  // namespace

TRenderSlots::TLaneScope::TLaneScope(const std::string& lane) { currentLane = lane; }
TRenderSlots::TLaneScope::~TLaneScope() { currentLane.clear(); }

// With no slots at all, Acquire would wait until Stop.
TRenderSlots::TRenderSlots(std::size_t slots) : free_(std::max<std::size_t>(1, slots)) {}

TRenderSlots& TRenderSlots::Instance() {
  static TRenderSlots slots([] {
    const std::int32_t configured = TConfigManager::ReadInteger("RenderWorkers", 0);
    if (configured > 0) return static_cast<std::size_t>(configured);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<std::size_t>(cores > 0 ? cores : 1);
  }());
  return slots;
}

TRenderSlots::TSlot TRenderSlots::Acquire() {
  const std::string lane = LaneOfThisThread();
  std::unique_lock lock(mutex_);
  if (stopped_) throw std::runtime_error("The agent is shutting down");
  // Only a lane's first waiter puts it in turn_; HandOutLocked queues it again while others wait.
  if (waiting_[lane]++ == 0) turn_.push_back(lane);
  HandOutLocked();
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopped_ || granted_[lane] > 0; });
  // Tested before the refusal: a grant made before Stop is still used.
  if (granted_[lane] > 0) {
    if (--granted_[lane] == 0) granted_.erase(lane);
    return TSlot(this);
  }
  throw std::runtime_error("The agent is shutting down");
}

// Free slots go to the lanes in turn order whenever a waiter arrives or a slot comes back; a lane with
// more waiters queues again behind the others.
void TRenderSlots::HandOutLocked() {
  while (free_ > 0 && !turn_.empty()) {
    const std::string next = turn_.front();
    turn_.pop_front();
    --free_;
    ++granted_[next];
    if (--waiting_[next] > 0)
      turn_.push_back(next);
    else
      waiting_.erase(next);
  }
}

void TRenderSlots::Release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
    HandOutLocked();
  }
  changed_.notify_all();
}

void TRenderSlots::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace velm
