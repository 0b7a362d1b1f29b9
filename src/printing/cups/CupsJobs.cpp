#include "printing/cups/CupsJobs.h"

#include <cups/cups.h>

#include "printing/HarPrinters.h"
#include "printing/cups/CupsIpp.h"

namespace velm {

namespace {

// The spooler's job status bits.
enum : std::uint32_t {
  kPaused = 0x1,
  kError = 0x2,
  kSpooling = 0x8,
  kPrinting = 0x10,
  kPrinted = 0x80,
  kDeleted = 0x100,
  kComplete = 0x1000,
};

std::uint32_t StatusBits(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return kSpooling;
    case IPP_JSTATE_HELD:
      return kPaused;
    case IPP_JSTATE_PROCESSING:
      return kPrinting;
    case IPP_JSTATE_STOPPED:
      return kPaused | kError;
    case IPP_JSTATE_CANCELED:
      return kDeleted;
    case IPP_JSTATE_ABORTED:
      return kError | kDeleted;
    case IPP_JSTATE_COMPLETED:
      return kComplete | kPrinted;
    default:
      return 0;
  }
}

}  // namespace

std::string JobStatusDescription(std::uint32_t bits) {
  static const char* const kNames[] = {
      "PAUSED",  "ERROR",   "DELETING",     "SPOOLING",          "PRINTING", "OFFLINE",  "PAPEROUT",
      "PRINTED", "DELETED", "BLOCKED_DEVQ", "USER_INTERVENTION", "RESTART",  "COMPLETE", "RETAINED"};
  std::string out;
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (bits & (1u << i)) out += (out.empty() ? "" : ",") + std::string(kNames[i]);
  return out;
}

std::optional<TCupsJobState> QueryCupsJobState(std::uint32_t jobId) {
  cups::IppPtr request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
               ("ipp://localhost/jobs/" + std::to_string(jobId)).c_str());
  cups::AddRequestedAttributes(
      request.get(), {"job-id", "job-state", "job-name", "job-printer-uri", "job-originating-user-name",
                      "job-impressions-completed", "job-priority", "job-k-octets", "time-at-creation",
                      "time-at-processing", "time-at-completed"});
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/jobs/");
  if (!result.Ok()) {
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText(result.message));
    throw EPrinter("The print server refused the request: " + result.message);
  }
  ipp_t* r = result.response.get();
  TCupsJobState out;
  TPrintJobStatus& s = out.Status;
  const int state = cups::Integer(r, "job-state");
  s.Id = jobId;
  s.State = StatusBits(state);
  s.StateDescription = JobStatusDescription(StatusBits(state));
  s.Name = cups::String(r, "job-name");
  const std::string uri = cups::String(r, "job-printer-uri");
  s.Printer = uri.substr(uri.find_last_of('/') + 1);
  s.User = cups::String(r, "job-originating-user-name");
  s.CompletedPages = static_cast<std::uint32_t>(cups::Integer(r, "job-impressions-completed"));
  s.Priority = static_cast<std::uint32_t>(cups::Integer(r, "job-priority", 50));
  s.TotalBytes = static_cast<std::uint32_t>(cups::Integer(r, "job-k-octets")) * 1024u;
  if (const int t = cups::Integer(r, "time-at-creation"); t > 0) s.DateCreation = TDateTime::FromUnixTime(t);
  if (const int t = cups::Integer(r, "time-at-processing"); t > 0)
    s.DateProcessing = TDateTime::FromUnixTime(t);
  if (const int t = cups::Integer(r, "time-at-completed"); t > 0)
    s.DateCompleted = TDateTime::FromUnixTime(t);
  out.Final = state >= IPP_JSTATE_CANCELED;
  return out;
}

}  // namespace velm
