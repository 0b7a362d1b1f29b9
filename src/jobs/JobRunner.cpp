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

void TJobRunner::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_all();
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
    std::function<void()> job = std::move(queue_.front());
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
  }
}

}  // namespace velm
