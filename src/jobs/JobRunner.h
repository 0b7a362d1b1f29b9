// The job runner: one thread that prints the client print jobs of every page, one at a time, in the order
// they arrived, so that printing never holds up the main loop or another page's requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velm {

class TJobRunner {
 public:
  // Jobs one connection may have queued or printing, and jobs of all connections together: a page that
  // sends job after job (each with its spool file on disk) is refused rather than queued without end.
  static constexpr std::size_t kMaxPerOwner = 100;
  static constexpr std::size_t kMaxJobs = 1000;

  TJobRunner();
  // Finishes the running job; jobs not started are dropped.
  ~TJobRunner();
  TJobRunner(const TJobRunner&) = delete;
  TJobRunner& operator=(const TJobRunner&) = delete;

  // Queues a job of owner (the connection's dispatcher; only compared); it must keep alive what it uses.
  // Exceptions it throws are logged. Empty when queued, else the page's text for the refusal. Any thread.
  std::string Post(const void* owner, std::function<void()> job);
  // Jobs queued or running.
  std::size_t Pending();

  // The process-wide runner, started on first use.
  static TJobRunner& Instance();

 private:
  void Run();
  struct TQueued {
    const void* owner;
    std::function<void()> job;
  };
  // Guards queue_, perOwner_, running_ and stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TQueued> queue_;
  // Jobs queued or running per owner; an owner leaves the map with its last job.
  std::map<const void*, std::size_t> perOwner_;
  bool running_ = false;
  bool stop_ = false;
  // Takes the jobs from queue_ one by one and runs them.
  std::thread thread_;
};

}  // namespace velm
