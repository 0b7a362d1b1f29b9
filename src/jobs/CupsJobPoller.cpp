/*
 * Runs one thread that, round after round, takes a snapshot of the watched jobs and asks the print
 * server for the state of each. The query runs with no lock held, so a slow server does not block
 * WatchJob or UnwatchJob. A callback runs under callbackMutex_ alone, once its watch is found to
 * be still current. Code that needs both mutexes takes callbackMutex_ first.
 */
#include "jobs/CupsJobPoller.h"

#include <vector>

#include "printing/cups/CupsJobs.h"
#include "runtime/EventLog.h"

namespace velm {

TCupsJobPoller::TCupsJobPoller() : thread_([this] { Run(); }) {}

TCupsJobPoller::~TCupsJobPoller() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::shared_ptr<TCupsJobPoller> TCupsJobPoller::Shared() {
  static std::shared_ptr<TCupsJobPoller> poller = std::make_shared<TCupsJobPoller>();
  return poller;
}

void TCupsJobPoller::WatchJob(std::uint32_t jobId, TCallback callback) {
  {
    std::lock_guard lock(mutex_);
    jobs_[jobId] = std::make_shared<TWatch>(TWatch{std::move(callback), json()});
  }
  wake_.notify_all();
}

void TCupsJobPoller::UnwatchJob(std::uint32_t jobId) {
  // The mutex is recursive, so a callback may unwatch its own job without deadlock.
  std::lock_guard callbacks(callbackMutex_);
  std::lock_guard lock(mutex_);
  jobs_.erase(jobId);
}

void TCupsJobPoller::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<TWatch>>> batch(jobs_.begin(), jobs_.end());
    lock.unlock();
    for (auto& [id, watch] : batch) {
      std::optional<TCupsJobState> state;
      try {
        state = QueryCupsJobState(id);
      } catch (const std::exception& e) {
        // The server may be restarting: ask again next round.
        logger().Warning("Print job " + std::to_string(id) + ": " + e.what());
        continue;
      }
      json status;
      // No state means the job is gone, so by default the report counts as the last one.
      bool last = true;
      if (state) {
        status = state->Status.ToJSON();
        last = state->Final;
      } else {
        // Purged from the server: it has ended.
        TPrintJobStatus gone;
        gone.Id = id;
        status = gone.ToJSON();
      }
      std::lock_guard callbacks(callbackMutex_);
      {
        std::lock_guard check(mutex_);
        auto it = jobs_.find(id);
        // During the query the job may have been unwatched, or watched anew under the same id;
        // comparing the pointers drops an answer meant for the old watch.
        if (it == jobs_.end() || it->second != watch) continue;
        if (last) jobs_.erase(it);
      }
      if (status != watch->LastStatus || last) {
        watch->LastStatus = status;
        watch->Callback(status, last);
      }
    }
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop_; });
  }
}

}  // namespace velm
