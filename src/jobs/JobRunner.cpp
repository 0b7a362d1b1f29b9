#include "jobs/JobRunner.h"

#include <algorithm>
#include <cstdio>

#include "documents/OfficeConverter.h"
#include "documents/RenderClient.h"
#include "jobs/RenderSlots.h"
#include "runtime/EventLog.h"

namespace velm {

TJobRunner::TJobRunner() = default;

TJobRunner::TJobRunner(TProcessWide) : processWide_(true) {
  // The slots outlive the runner, whose end wakes whoever waits for one.
  TRenderSlots::Instance();
}

TJobRunner::~TJobRunner() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stop_ = true;
    for (auto& [origin, lane] : lanes_) lane.queue.clear();
    waitingLanes_.clear();
    perOwner_.clear();
  }
  // A document conversion or a render in progress would hold its job (and the agent's exit) for up to its
  // time limit: its process ends now and the job fails.
  if (processWide_) {
    CancelOfficeConversions();
    CancelRenders();
    TRenderSlots::Instance().Stop();
  }
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return runningLanes_ == 0; });
    threads.swap(threads_);
  }
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

TJobRunner& TJobRunner::Instance() {
  static TJobRunner runner{TProcessWide{}};
  return runner;
}

std::string TJobRunner::Post(const void* owner, std::function<void()> job) {
  char key[32];
  std::snprintf(key, sizeof key, "connection:%p", owner);
  return Post(key, owner, std::move(job));
}

std::string TJobRunner::Post(const std::string& origin, const void* owner, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stop_) return "The agent is shutting down";
  std::size_t& mine = perOwner_[owner];
  if (mine >= kMaxPerOwner) {
    return "Too many print jobs are waiting on this connection (at most " + std::to_string(kMaxPerOwner) +
           "); send more when some have printed";
  }
  if (pending_ >= kMaxJobs) {
    if (mine == 0) perOwner_.erase(owner);
    return "The agent has too many print jobs waiting (at most " + std::to_string(kMaxJobs) + "); try again later";
  }
  ++mine;
  ++pending_;
  TLane& lane = lanes_[origin];
  lane.queue.push_back({owner, std::move(job)});
  if (!lane.running && std::find(waitingLanes_.begin(), waitingLanes_.end(), origin) == waitingLanes_.end()) {
    if (runningLanes_ < kMaxRunningLanes)
      StartLaneLocked(origin);
    else
      waitingLanes_.push_back(origin);
  }
  return {};
}

void TJobRunner::StartLaneLocked(const std::string& origin) {
  // Threads of lanes that have ended are joined here, so that they never pile up.
  for (auto it = threads_.begin(); it != threads_.end();) {
    const auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
    if (done == finished_.end()) {
      ++it;
      continue;
    }
    finished_.erase(done);
    it->join();
    it = threads_.erase(it);
  }
  lanes_[origin].running = true;
  ++runningLanes_;
  threads_.emplace_back([this, origin] { RunLane(origin); });
}

std::size_t TJobRunner::Pending() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void TJobRunner::RunLane(const std::string& origin) {
  TRenderSlots::TLaneScope scope(origin);
  std::unique_lock lock(mutex_);
  for (;;) {
    TLane& lane = lanes_[origin];
    if (stop_ || lane.queue.empty()) break;
    TQueued queued = std::move(lane.queue.front());
    lane.queue.pop_front();
    lane.job = true;
    lock.unlock();
    try {
      queued.job();
    } catch (const std::exception& e) {
      logger().Error(std::string("Print job failed: ") + e.what());
    } catch (...) {
      logger().Error("Print job failed");
    }
    queued.job = nullptr;
    lock.lock();
    lanes_[origin].job = false;
    --pending_;
    if (auto mine = perOwner_.find(queued.owner); mine != perOwner_.end() && --mine->second == 0)
      perOwner_.erase(mine);
  }
  lanes_.erase(origin);
  --runningLanes_;
  if (!stop_ && !waitingLanes_.empty()) {
    const std::string next = waitingLanes_.front();
    waitingLanes_.pop_front();
    StartLaneLocked(next);
  }
  // Marked only now: the start above joins the finished threads, and this one is still running.
  finished_.push_back(std::this_thread::get_id());
  ended_.notify_all();
}

}  // namespace velm
