// What the print job handler needs from a print jobs watcher: reports of one print server job's states
// until it ends. The application hands one to the dispatchers' services (TServices) by this type; without
// one, jobs are followed by TCupsJobPoller.
#pragma once

#include <cstdint>
#include <functional>

#include "common/Json.h"

namespace velm {

class TJobStateSource {
 public:
  // status: the job status object (JSON form of TPrintJobStatus); last: the job has ended and is no longer
  // watched. Called on the source's own thread; must not block for long.
  using TCallback = std::function<void(const json& status, bool last)>;

  virtual ~TJobStateSource() = default;
  // Reports every change of job jobId to callback, the last report with last = true. Any thread.
  virtual void WatchJob(std::uint32_t jobId, TCallback callback) = 0;
  // Stops the reports (the callback is not called after this returns). Any thread.
  virtual void UnwatchJob(std::uint32_t jobId) = 0;
};

}  // namespace velm
