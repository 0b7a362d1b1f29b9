// TPrintJobsWatcher: follows the jobs of the print server and reports each change of a watched job as a
// TPrintJobStatus record, until the job leaves the queue. One per process: the application creates and
// starts it and shares it with every dispatcher as the service PrintJobsWatcher (printing/PrintJobsWatcher.h,
// the interface that features use).
//
// How it works: one job subscription on the print server (all printers) is polled every 100 ms on the
// watcher's thread while any job is watched (the server answers at once and never waits for events, so
// polling is the only way; while no job is watched it is only kept alive once a minute). The events of one
// poll become one record per watched job; the job's details (pages, bytes, dates, user, paper) are fetched
// for those records by up to MaxThreads workers in parallel (the setting PrintJobsWatcherMaxThreads), then
// the records are dispatched on the watcher's thread in the order of the events. Every printer of the
// server is watched through the one subscription: there is no limit on the number of printers.
//
// Reset: a new watcher takes over from a running one with HandOver; the old one stops its threads, its
// watches move to the new one, and calls that still reach the old one (dispatchers created before the
// reset keep it) are passed on, so no watch is lost and no callback dangles.
#pragma once

#include <cstdint>
#include <memory>

#include "printing/PrintJobsWatcher.h"

namespace velm {

class TPrintJobsWatcher : public PrintJobsWatcher {
 public:
  // maxThreads: the number of workers that fetch job details in parallel; 0 or less takes the number of
  // processors. Nothing runs before Start.
  explicit TPrintJobsWatcher(int maxThreads);
  // Stops the threads (waits for a running poll, at most one print server round trip) and drops the watches
  // that were not handed over.
  ~TPrintJobsWatcher() override;

  // Subscribes to the print server's job events and starts the watcher's thread. A server that cannot be
  // reached is no failure: the watcher keeps trying every few seconds and logs "Print Jobs Watcher is not
  // running." once. Call once.
  void Start();

  void WatchJob(std::uint32_t jobId, TJobCallback callback) override;
  void UnwatchJob(std::uint32_t jobId) override;

  // Stops this watcher and moves its watches to successor (which must be started); later WatchJob and
  // UnwatchJob calls are passed on to it. Any thread except this watcher's callbacks.
  void HandOver(std::shared_ptr<PrintJobsWatcher> successor);

  int MaxThreads() const { return maxThreads_; }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  const int maxThreads_;
};

}  // namespace velm
