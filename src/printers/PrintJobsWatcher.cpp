#include "printers/PrintJobsWatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "printing/PrintServer.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

using Clock = std::chrono::steady_clock;

// While jobs are watched the server is asked for events this often (it never waits for them itself).
constexpr std::chrono::milliseconds kPollEvery{100};
// While no job is watched the subscription is only kept alive (and its backlog drained) this often.
constexpr std::chrono::seconds kIdlePollEvery{60};
// A server that could not be reached is tried again after this long.
constexpr std::chrono::seconds kRetryEvery{5};

// Runs batches of tasks on a fixed number of threads: the workers that fetch job details in parallel.
// Idle workers wait on a condition variable and cost nothing.
class TDetailWorkers {
 public:
  explicit TDetailWorkers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~TDetailWorkers() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Runs every task, at most one per worker at a time, and returns when all have finished. Tasks must not
  // throw. One caller at a time (the watcher's thread).
  void RunAll(std::vector<std::function<void()>> tasks) {
    std::unique_lock<std::mutex> hold(lock_);
    for (auto& task : tasks) queue_.push_back(std::move(task));
    unfinished_ += tasks.size();
    wake_.notify_all();
    done_.wait(hold, [&] { return unfinished_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.erase(queue_.begin());
      hold.unlock();
      task();
      hold.lock();
      if (--unfinished_ == 0) done_.notify_all();
    }
  }

  // lock_ guards queue_, unfinished_ and stopping_.
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::function<void()>> queue_;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // the workers; joined by the destructor
};

// The record of a job the server no longer knows: it has left the queue.
TPrintJobStatus GoneJob(std::uint32_t jobId) {
  TPrintJobStatus status;
  status.Id = jobId;
  status.State = 0x100u;  // DELETED
  status.StateDescription = JobStatusDescription(0x100u);
  status.ChangeFlags = kJobDeleted;
  return status;
}

}  // namespace

class TPrintJobsWatcher::Impl {
 public:
  explicit Impl(int maxThreads) : maxThreads_(maxThreads) {}

  ~Impl() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (thread_.joinable() || successor_) return;
    thread_ = std::thread([this] { Run(); });
  }

  void Watch(std::uint32_t jobId, TJobCallback callback) {
    std::shared_ptr<PrintJobsWatcher> successor;
    {
      std::lock_guard<std::mutex> hold(lock_);
      successor = successor_;
      if (!successor) {
        watches_[jobId].push_back({++serial_, std::move(callback)});
        // The job may have ended already: the watcher's thread looks at it once before its events count.
        fresh_.push_back(jobId);
      }
    }
    if (successor) {
      successor->WatchJob(jobId, std::move(callback));
      return;
    }
    wake_.notify_all();
  }

  void Unwatch(std::uint32_t jobId) {
    std::shared_ptr<PrintJobsWatcher> successor;
    {
      // Outside the dispatch thread, wait for a callback that is running: none runs once this returns.
      std::unique_lock<std::mutex> dispatching(dispatchLock_, std::defer_lock);
      if (std::this_thread::get_id() != dispatchThread_) dispatching.lock();
      std::lock_guard<std::mutex> hold(lock_);
      watches_.erase(jobId);
      successor = successor_;
    }
    if (successor) successor->UnwatchJob(jobId);
  }

  void HandOver(std::shared_ptr<PrintJobsWatcher> successor) {
    Stop();
    std::map<std::uint32_t, std::vector<Entry>> watches;
    {
      std::lock_guard<std::mutex> hold(lock_);
      successor_ = successor;
      watches.swap(watches_);
      fresh_.clear();
    }
    // Each watch goes over in its order; the new watcher looks at each job first, so a job that ended
    // during the hand-over still gets its final report.
    for (auto& [jobId, entries] : watches)
      for (auto& entry : entries) successor->WatchJob(jobId, std::move(entry.Callback));
  }

 private:
  struct Entry {
    std::uint64_t Serial = 0;
    TJobCallback Callback;
  };

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool Idle() const { return watches_.empty() && fresh_.empty(); }

  // The watcher's thread: subscribes, then polls while jobs are watched. Owns the subscription and the
  // workers, so both go with the thread.
  void Run() {
    dispatchThread_ = std::this_thread::get_id();
    TDetailWorkers workers(maxThreads_);
    std::unique_ptr<TPrintServerEvents> events;
    bool reportedDown = false;
    Clock::time_point lastPoll{};
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
      const auto every = !events  ? std::chrono::duration_cast<std::chrono::milliseconds>(kRetryEvery)
                         : Idle() ? std::chrono::duration_cast<std::chrono::milliseconds>(kIdlePollEvery)
                                  : kPollEvery;
      wake_.wait_until(hold, lastPoll + every, [&] { return stopping_ || !fresh_.empty(); });
      if (stopping_) break;
      std::vector<std::uint32_t> fresh;
      fresh.swap(fresh_);
      const bool due = Clock::now() >= lastPoll + every;
      hold.unlock();
      try {
        if (!events) {
          events = ThePrintServer().Subscribe(PrintServer::TEvents::Jobs);
          reportedDown = false;
          // Events from before the subscription are not reported: look at every watched job once.
          std::lock_guard<std::mutex> again(lock_);
          for (const auto& [jobId, entries] : watches_)
            if (std::find(fresh.begin(), fresh.end(), jobId) == fresh.end()) fresh.push_back(jobId);
        }
        if (!fresh.empty()) CheckFresh(fresh, workers);
        if (due) {
          lastPoll = Clock::now();
          Poll(*events, workers);
        }
      } catch (const std::exception& e) {
        lastPoll = Clock::now();
        events.reset();
        if (!reportedDown) logger().Warning("Print Jobs Watcher is not running. " + std::string(e.what()));
        reportedDown = true;
      }
      hold.lock();
    }
  }

  // Jobs watched since the last look: one that has already ended gets its final report now.
  void CheckFresh(const std::vector<std::uint32_t>& jobs, TDetailWorkers& workers) {
    std::vector<std::pair<TPrintJobStatus, bool>> records(jobs.size());
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < jobs.size(); ++i)
      tasks.push_back([&, i] { records[i] = Describe(jobs[i], 0); });
    workers.RunAll(std::move(tasks));
    for (const auto& [record, last] : records)
      if (last) Dispatch(record, true);
  }

  // One round: the events since the last poll become one record per watched job, in the order of the
  // jobs' first events; the details of all of them are fetched in parallel.
  void Poll(TPrintServerEvents& source, TDetailWorkers& workers) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;  // job, change flags
    for (const TPrintServerEvent& event : source.Take()) {
      if (event.JobId == 0) continue;
      const std::uint32_t flags = event.What == TPrintServerEvent::JobCreated     ? kJobAdded
                                  : event.What == TPrintServerEvent::JobCompleted ? kJobDeleted
                                                                                  : kJobChanged;
      auto known =
          std::find_if(changed.begin(), changed.end(), [&](const auto& c) { return c.first == event.JobId; });
      if (known != changed.end())
        known->second |= flags;
      else
        changed.emplace_back(event.JobId, flags);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      std::erase_if(changed, [&](const auto& c) { return !watches_.contains(c.first); });
    }
    if (changed.empty()) return;
    std::vector<std::pair<TPrintJobStatus, bool>> records(changed.size());
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < changed.size(); ++i)
      tasks.push_back([&, i] { records[i] = Describe(changed[i].first, changed[i].second); });
    workers.RunAll(std::move(tasks));
    for (const auto& [record, last] : records) Dispatch(record, last);
  }

  // The job's record now, with its change flags, and whether it has left the queue. A worker thread.
  static std::pair<TPrintJobStatus, bool> Describe(std::uint32_t jobId, std::uint32_t flags) {
    try {
      bool ended = false;
      std::optional<TPrintJobStatus> status = ThePrintServer().DescribeJob(jobId, ended);
      if (!status) return {GoneJob(jobId), true};
      status->ChangeFlags = flags | (ended ? std::uint32_t{kJobDeleted} : 0u);
      return {std::move(*status), ended};
    } catch (const std::exception&) {
      // The server stopped answering: the job is reported as the event saw it, and stays watched unless
      // the event said it left the queue.
      TPrintJobStatus status = flags & kJobDeleted ? GoneJob(jobId) : TPrintJobStatus{};
      status.Id = jobId;
      status.ChangeFlags = flags;
      return {std::move(status), (flags & kJobDeleted) != 0};
    }
  }

  // Calls the job's callbacks in the order they were added; after a last report the job is forgotten.
  // The watcher's thread. dispatchLock_ is held throughout, so UnwatchJob on another thread waits for it.
  void Dispatch(const TPrintJobStatus& record, bool last) {
    if (!record.Id.HasValue()) return;
    const std::uint32_t jobId = record.Id.Value();
    std::lock_guard<std::mutex> dispatching(dispatchLock_);
    std::vector<Entry> entries;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = watches_.find(jobId);
      if (found == watches_.end()) return;
      entries = found->second;
    }
    for (const Entry& entry : entries) {
      {
        // A callback before this one may have unwatched the job.
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = watches_.find(jobId);
        if (found == watches_.end() || std::none_of(found->second.begin(), found->second.end(),
                                                    [&](const Entry& e) { return e.Serial == entry.Serial; }))
          continue;
      }
      try {
        entry.Callback(record, last);
      } catch (const std::exception& e) {
        logger().Error("A print job report failed: " + std::string(e.what()));
      }
    }
    if (last) {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = watches_.find(jobId);
      // Only the watches that heard the last report go; one added by a callback meanwhile gets its own.
      if (found != watches_.end()) {
        std::erase_if(found->second, [&](const Entry& e) {
          return std::any_of(entries.begin(), entries.end(),
                             [&](const Entry& x) { return x.Serial == e.Serial; });
        });
        if (found->second.empty()) watches_.erase(found);
      }
    }
  }

  const int maxThreads_;
  // lock_ guards watches_, fresh_, serial_, successor_ and stopping_. Never held while a callback runs or
  // while the print server is asked.
  std::mutex lock_;
  std::condition_variable wake_;  // with lock_: a new watch or the stop
  std::map<std::uint32_t, std::vector<Entry>> watches_;
  std::vector<std::uint32_t> fresh_;  // jobs watched since the thread last looked
  std::uint64_t serial_ = 0;
  std::shared_ptr<PrintJobsWatcher> successor_;
  bool stopping_ = false;
  // dispatchLock_ is held by the watcher's thread while it calls the callbacks of one record, taken before
  // lock_; UnwatchJob from other threads takes it too, so that no callback runs after it returns.
  std::mutex dispatchLock_;
  std::atomic<std::thread::id> dispatchThread_;  // set by the thread before any dispatch; read by UnwatchJob
  std::thread thread_;                           // the watcher's thread; joined by Stop
};

TPrintJobsWatcher::TPrintJobsWatcher(int maxThreads)
    : maxThreads_(maxThreads > 0 ? maxThreads : std::max(1u, std::thread::hardware_concurrency())) {
  impl_ = std::make_unique<Impl>(maxThreads_);
}

TPrintJobsWatcher::~TPrintJobsWatcher() = default;

void TPrintJobsWatcher::Start() { impl_->Start(); }

void TPrintJobsWatcher::WatchJob(std::uint32_t jobId, TJobCallback callback) {
  impl_->Watch(jobId, std::move(callback));
}

void TPrintJobsWatcher::UnwatchJob(std::uint32_t jobId) { impl_->Unwatch(jobId); }

void TPrintJobsWatcher::HandOver(std::shared_ptr<PrintJobsWatcher> successor) {
  impl_->HandOver(std::move(successor));
}

}  // namespace velm
