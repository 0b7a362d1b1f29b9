// The print jobs watcher as the print paths use it: follow one print server job and hear of each change
// of it until it leaves the queue.
//
// The application creates the implementation (TPrintJobsWatcher, printers/PrintJobsWatcher.h) and puts it
// into the services set that every dispatcher carries, under this type:
//   std::shared_ptr<PrintJobsWatcher> watcher = Services->Get<PrintJobsWatcher>();  // null: none running
// Feature folders include this header, never the implementation's.
#pragma once

#include <cstdint>
#include <functional>

#include "printing/HarTypes.h"

namespace velm {

class PrintJobsWatcher {
 public:
  // One change of a watched job. Called on the watcher's dispatch thread, for each job in the order of its
  // changes; the callbacks of one job in the order they were added. status is valid for the call only
  // (serialise it; keep no reference). last: the job has left the queue (completed, canceled or aborted);
  // the job is forgotten after this call. A callback may call WatchJob and UnwatchJob; it should not block,
  // since it holds up the reports of every other job. Hold the request's handler weakly (or share it): a
  // callback may run after the page has gone, and must then do nothing.
  using TJobCallback = std::function<void(const TPrintJobStatus& status, bool last)>;

  virtual ~PrintJobsWatcher() = default;

  // Starts reporting the changes of the print server job jobId (the id that TPrinter::EndDoc answers) to
  // callback. A job that has already ended (or that the server has forgotten) gets one report at once on
  // the dispatch thread: its final state with last = true. Any thread; returns without waiting for the
  // print server.
  virtual void WatchJob(std::uint32_t jobId, TJobCallback callback) = 0;

  // Stops the reports of the job to every callback added for it. When it returns, no callback of the job
  // runs any more, except the one that is calling it (from within a callback). Any thread.
  virtual void UnwatchJob(std::uint32_t jobId) = 0;
};

}  // namespace velm
