#include "jobs/JobRunner.h"

#include "printing/OfficeConverter.h"
#include "runtime/EventLog.h"

namespace velm {

TJobRunner::TJobRunner() : thread_([this] { Run(); }) {}

TJobRunner::~TJobRunner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
    perOwner_.clear();
  }
  // A document conversion in progress would hold the running job (and the agent's exit) for up to its
  // time limit: its child ends now and the job fails.
  CancelOfficeConversions();
  wake_.notify_all();
  thread_.join();
}

TJobRunner& TJobRunner::Instance() {
  static TJobRunner runner;
  return runner;
}

std::string TJobRunner::Post(const void* owner, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& mine = perOwner_[owner];
    if (mine >= kMaxPerOwner) {
      return "Too many print jobs are waiting on this connection (at most " + std::to_string(kMaxPerOwner) +
             "); send more when some have printed";
    }
    if (queue_.size() + (running_ ? 1 : 0) >= kMaxJobs) {
      if (mine == 0) perOwner_.erase(owner);
      return "The agent has too many print jobs waiting (at most " + std::to_string(kMaxJobs) +
             "); try again later";
    }
    ++mine;
    queue_.push_back({owner, std::move(job)});
  }
  wake_.notify_all();
  return {};
}

std::size_t TJobRunner::Pending() {
  std::lock_guard lock(mutex_);
  return queue_.size() + (running_ ? 1 : 0);
}

void TJobRunner::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const void* owner = queue_.front().owner;
    std::function<void()> job = std::move(queue_.front().job);
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logger().Error(std::string("Print job failed: ") + e.what());
    } catch (...) {
      logger().Error("Print job failed");
    }
    job = nullptr;
    lock.lock();
    running_ = false;
    if (auto mine = perOwner_.find(owner); mine != perOwner_.end() && --mine->second == 0) perOwner_.erase(mine);
  }
}

}  // namespace velm
