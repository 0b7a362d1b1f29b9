// One print job's state on the print server (Get-Job-Attributes), for code that follows its own jobs
// without the print jobs watcher.
#pragma once

#include <cstdint>
#include <optional>

#include "printing/HarTypes.h"

namespace velm {

struct TCupsJobState {
  TPrintJobStatus Status;
  // The job has ended (completed, cancelled or aborted) and will not change any more.
  bool Final = false;
};

// The job's current record, its state mapped to the spooler's job status bits (SPOOLING, PRINTING,
// PAUSED, ERROR, COMPLETE, PRINTED, DELETED) with their names. Empty when the server does not know the job
// (it has been purged: treat as ended). Throws EPrinter when the server does not answer. Any thread (uses
// the calling thread's default connection).
std::optional<TCupsJobState> QueryCupsJobState(std::uint32_t jobId);

// The spooler's job status names of status bits, joined with ",".
std::string JobStatusDescription(std::uint32_t bits);

}  // namespace velm
