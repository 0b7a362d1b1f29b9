// Print job details on CUPS: a TPrintJobStatus record from a job's IPP attributes, and the spooler's job
// status bits of a CUPS job state.
//
// How the record is filled:
//   id                  job-id
//   state               job-state and job-state-reasons as JOB_STATUS_* bits (IppJobStatusBits)
//   state-description   the names of those bits
//   name                job-name
//   printer             the queue of job-printer-uri
//   user                job-originating-user-name
//   priority            job-priority
//   date-creation       time-at-creation (UTC)
//   date-processing     time-at-processing, once the job has started
//   date-completed      time-at-completed, once the job has ended
//   total-pages         job-impressions, else job-media-sheets (when the server has counted them)
//   completed-pages     job-impressions-completed, else job-media-sheets-completed
//   total-bytes         job-k-octets * 1024 (the server counts kilobytes)
//   printed-bytes       job-k-octets-processed * 1024; all of them once the job has completed
//   paper               media, else the media-size-name of media-col
// and, outside the JSON form, FailureReason (job-printer-state-message, else job-state-reasons) for a job
// the server or the printer aborted or cancelled, CanceledByUser for one its user cancelled.
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "printing/HarTypes.h"

namespace velm {

// JOB_STATUS_* bits for a CUPS job state (IPP job-state 3..9) and its reasons: pending 0 (spooling 0x8
// while the data still arrives), held 0x1 paused, processing 0x10 printing, stopped 0x1 paused (0x20
// offline when the printer is), canceled by its user (CanceledByUser) 0x100 deleted, canceled by the
// server or the printer and aborted 0x2 error | 0x100 deleted, completed 0x80 printed | 0x1000 complete.
std::uint32_t IppJobStatusBits(int jobState, const std::vector<std::string>& reasons,
                               const std::string& printerMessage = {});

// Whether a cancelled job with these reasons and printer message (job-printer-state-message) was cancelled
// by its user: the reasons say job-canceled-by-user, or neither they nor the printer name another cause.
bool CanceledByUser(const std::vector<std::string>& reasons, const std::string& printerMessage);

// Whether the job state is one in which the job has left the queue (canceled, aborted, completed).
inline bool IppJobEnded(int jobState) { return jobState >= IPP_JSTATE_CANCELED; }

// The record of a job from its attributes (ChangeFlags left 0).
TPrintJobStatus JobStatusFromAttributes(ipp_t* attributes);

// Get-Job-Attributes: the job's record now, ended set from its state; nothing when the server does not
// know the job. Throws EPrinter when the server does not answer.
std::optional<TPrintJobStatus> DescribeCupsJob(std::uint32_t jobId, bool& ended);

}  // namespace velm
