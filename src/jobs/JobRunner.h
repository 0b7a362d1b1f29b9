// The job runner: one thread that prints the client print jobs of every page, one at a time, in the order
// they arrived, so that printing never holds up the main loop or another page's requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velm {

class TJobRunner {
 public:
  TJobRunner();
  // Finishes the running job; jobs not started are dropped.
  ~TJobRunner();
  TJobRunner(const TJobRunner&) = delete;
  TJobRunner& operator=(const TJobRunner&) = delete;

  // Queues a job; it must keep alive what it uses. Exceptions it throws are logged. Any thread.
  void Post(std::function<void()> job);
  // Jobs queued or running.
  std::size_t Pending();

  // The process-wide runner, started on first use.
  static TJobRunner& Instance();

 private:
  void Run();
  // Guards queue_, running_ and stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool stop_ = false;
  // Takes the jobs from queue_ one by one and runs them.
  std::thread thread_;
};

}  // namespace velm
