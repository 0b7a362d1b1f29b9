/*
 * Runs each scan job on a thread of its own and keeps those threads in a list guarded by lock_.
 * RunJob joins the finished ones, then refuses or starts the new job. A job's thread sets its done
 * flag under the same lock once the job has ended or thrown.
 */
#include "devices/ScannersWatcher.h"

#include <exception>

#include "runtime/EventLog.h"

namespace velm {

TScannersWatcher::TScannersWatcher(std::unique_ptr<TScannerBackend> backend) : backend_(std::move(backend)) {}

TScannersWatcher::~TScannersWatcher() {
  std::list<Worker> workers;
  {
    std::lock_guard guard(lock_);
    // Taken out so that the joins run without lock_: an ending worker needs it to set done, and
    // joining under it would deadlock.
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    // The last owner may be a job's own worker (its handler went last): it cannot join itself.
    if (worker.thread.get_id() == std::this_thread::get_id())
      worker.thread.detach();
    else if (worker.thread.joinable())
      worker.thread.join();
  }
}

std::vector<std::string> TScannersWatcher::ListScanners() { return backend_->ListScanners(); }

void TScannersWatcher::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TScannersWatcher::RunJob(std::function<void()> job) {
  std::lock_guard guard(lock_);
  Reap();
  if (workers_.size() >= kMaxJobs) return false;
  Worker& worker = workers_.emplace_back();
  // lock_ is still held here, so even a job that ends at once cannot be marked done before
  // worker.thread is assigned.
  worker.thread = std::thread([this, &worker, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      logger().Error(std::string("Scan job: ") + e.what());
    }
    std::lock_guard guard(lock_);
    worker.done = true;
  });
  return true;
}

}  // namespace velm
