// Follows print server jobs by asking for their state (Get-Job-Attributes) every 250 ms on a thread of its
// own: the stand-in for the print jobs watcher, so that a job still reports its states and its end when no
// watcher is in the services.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "jobs/JobStateSource.h"

namespace velm {

class TCupsJobPoller : public TJobStateSource {
 public:
  TCupsJobPoller();
  ~TCupsJobPoller() override;

  void WatchJob(std::uint32_t jobId, TCallback callback) override;
  void UnwatchJob(std::uint32_t jobId) override;

  // The process-wide poller, started on first use.
  static std::shared_ptr<TCupsJobPoller> Shared();

 private:
  struct TWatch {
    TCallback Callback;
    json LastStatus;
  };
  void Run();

  // Guards jobs_ and stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint32_t, std::shared_ptr<TWatch>> jobs_;
  bool stop_ = false;
  // Held while a callback runs, so that UnwatchJob returns only when no callback of the job is running.
  std::recursive_mutex callbackMutex_;
  // The polling thread: asks the server about every watched job, then sleeps 250 ms (or until a job is
  // added).
  std::thread thread_;
};

}  // namespace velm
