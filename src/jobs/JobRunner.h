// The job runner: each page (an origin, however many connections it opens) has a lane of its own, in
// which its print jobs run one at a time in the order they arrived: downloads, opening ports, the print
// dialog and handing documents to the print server all wait in the page's lane, never in another page's.
// Lanes run side by side, each on a thread of its own that ends when its lane is empty; only drawing a
// document takes one of the shared render worker slots (RenderSlots.h), which the lanes get in turn.
// Printing never holds up the main loop or another page's requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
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
  // Lanes that run at once; the lanes of further pages wait for one of them to empty.
  static constexpr std::size_t kMaxRunningLanes = 64;

  TJobRunner();
  // Finishes the running jobs (the process-wide runner stops the office conversions and renders in
  // progress: the agent is ending); jobs not started are dropped.
  ~TJobRunner();
  TJobRunner(const TJobRunner&) = delete;
  TJobRunner& operator=(const TJobRunner&) = delete;

  // Queues a job in the lane of origin, counted against owner (the connection's dispatcher; only
  // compared); it must keep alive what it uses. Exceptions it throws are logged. Empty when queued, else
  // the page's text for the refusal. Any thread.
  std::string Post(const std::string& origin, const void* owner, std::function<void()> job);
  // A lane of the owner's own.
  std::string Post(const void* owner, std::function<void()> job);
  // Jobs queued or running.
  std::size_t Pending();

  // The process-wide runner, started on first use.
  static TJobRunner& Instance();

 private:
  struct TProcessWide {};
  explicit TJobRunner(TProcessWide);

  struct TQueued {
    const void* owner;
    std::function<void()> job;
  };
  struct TLane {
    std::deque<TQueued> queue;
    bool running = false;  // a thread works on the lane
    bool job = false;      // and is inside a job
  };
  void RunLane(const std::string& origin);
  void StartLaneLocked(const std::string& origin);

  // Guards lanes_, waitingLanes_, threads_, perOwner_, pending_, runningLanes_ and stop_.
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, TLane> lanes_;
  // Lanes with jobs that wait for a running lane to empty (kMaxRunningLanes), in order.
  std::deque<std::string> waitingLanes_;
  // The lanes' threads; a finished thread is joined by the next start or by the destructor.
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
  // Jobs queued or running per owner; an owner leaves the map with its last job.
  std::map<const void*, std::size_t> perOwner_;
  std::size_t pending_ = 0;
  std::size_t runningLanes_ = 0;
  bool stop_ = false;
  const bool processWide_ = false;
};

}  // namespace velm
