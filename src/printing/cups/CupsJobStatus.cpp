#include "printing/cups/CupsJobStatus.h"

#include <algorithm>

#include "printing/HarPrinters.h"
#include "printing/cups/CupsIpp.h"

namespace velm {

namespace {

bool Has(const std::vector<std::string>& reasons, const char* reason) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

std::uint32_t Bytes(ipp_t* a, const char* kiloName) {
  const long long bytes = 1024LL * std::max(0, cups::Integer(a, kiloName));
  return static_cast<std::uint32_t>(std::min<long long>(bytes, UINT32_MAX));
}

// Why the server or the printer stopped a job: the printer's message for it, else the state reasons that
// say more than the end itself.
std::string FailureReason(ipp_t* a, const std::vector<std::string>& reasons) {
  std::string text = cups::String(a, "job-printer-state-message");
  if (!text.empty()) return text;
  for (const std::string& reason : reasons) {
    if (reason == "none" || reason == "processing-to-stop-point" || reason == "job-completed-with-errors")
      continue;
    text += (text.empty() ? "" : ", ") + reason;
  }
  return text.empty() ? "the print server stopped the job" : text;
}

}  // namespace

bool CanceledByUser(const std::vector<std::string>& reasons, const std::string& printerMessage) {
  if (Has(reasons, "job-canceled-by-user")) return true;
  if (!printerMessage.empty()) return false;
  // The print server reports a job its user cancelled before it printed with "processing-to-stop-point"
  // alone (and no printer message), not with job-canceled-by-user: a cancel that names no other cause is
  // taken as the user's.
  return std::all_of(reasons.begin(), reasons.end(), [](const std::string& reason) {
    return reason == "none" || reason == "processing-to-stop-point";
  });
}

std::uint32_t IppJobStatusBits(int jobState, const std::vector<std::string>& reasons,
                               const std::string& printerMessage) {
  switch (jobState) {
    case IPP_JSTATE_PENDING:
      return Has(reasons, "job-incoming") ? 0x8 : 0;  // SPOOLING
    case IPP_JSTATE_HELD:
      return 0x1;  // PAUSED
    case IPP_JSTATE_PROCESSING:
      return Has(reasons, "job-incoming") ? 0x10 | 0x8 : 0x10;  // PRINTING (and SPOOLING)
    case IPP_JSTATE_STOPPED:
      return Has(reasons, "printer-stopped") ? 0x1 | 0x20 : 0x1;  // PAUSED (OFFLINE)
    case IPP_JSTATE_CANCELED:
      // Cancelled by the print server or the printer (a job it cannot print) is a failure, not the
      // user's choice.
      return CanceledByUser(reasons, printerMessage) ? 0x100 : 0x2 | 0x100;  // (ERROR,) DELETED
    case IPP_JSTATE_ABORTED:
      return 0x2 | 0x100;  // ERROR, DELETED
    case IPP_JSTATE_COMPLETED:
      return 0x80 | 0x1000;  // PRINTED, COMPLETE
    default:
      return 0;
  }
}

TPrintJobStatus JobStatusFromAttributes(ipp_t* a) {
  TPrintJobStatus status;
  const int id = cups::Integer(a, "job-id");
  if (id > 0) status.Id = static_cast<std::uint32_t>(id);
  const int state = cups::Integer(a, "job-state");
  const std::vector<std::string> reasons = cups::Strings(a, "job-state-reasons");
  const std::string message = cups::String(a, "job-printer-state-message");
  const std::uint32_t bits = IppJobStatusBits(state, reasons, message);
  status.State = bits;
  status.StateDescription = JobStatusDescription(bits);
  status.CanceledByUser = state == IPP_JSTATE_CANCELED && CanceledByUser(reasons, message);
  if (state == IPP_JSTATE_ABORTED || (state == IPP_JSTATE_CANCELED && !status.CanceledByUser))
    status.FailureReason = FailureReason(a, reasons);
  if (cups::Has(a, "job-name")) status.Name = cups::String(a, "job-name");
  const std::string printerUri = cups::String(a, "job-printer-uri");
  if (const auto slash = printerUri.rfind('/'); slash != std::string::npos)
    status.Printer = printerUri.substr(slash + 1);
  if (cups::Has(a, "job-originating-user-name")) status.User = cups::String(a, "job-originating-user-name");
  if (cups::Has(a, "job-priority"))
    status.Priority = static_cast<std::uint32_t>(std::max(0, cups::Integer(a, "job-priority")));
  auto date = [&](const char* name, TNullableDateTime& field) {
    const int time = cups::Integer(a, name);
    if (time > 0) field = TDateTime::FromUnixTime(time);
  };
  date("time-at-creation", status.DateCreation);
  date("time-at-processing", status.DateProcessing);
  date("time-at-completed", status.DateCompleted);
  auto count = [&](std::initializer_list<const char*> names, TNullableUInt32& field) {
    for (const char* name : names)
      if (cups::Has(a, name)) {
        field = static_cast<std::uint32_t>(std::max(0, cups::Integer(a, name)));
        return;
      }
  };
  count({"job-impressions", "job-media-sheets"}, status.TotalPages);
  count({"job-impressions-completed", "job-media-sheets-completed"}, status.CompletedPages);
  if (cups::Has(a, "job-k-octets")) status.TotalBytes = Bytes(a, "job-k-octets");
  if (state == IPP_JSTATE_COMPLETED && status.TotalBytes.HasValue())
    status.PrintedBytes = status.TotalBytes.Value();
  else if (cups::Has(a, "job-k-octets-processed"))
    status.PrintedBytes = Bytes(a, "job-k-octets-processed");
  if (cups::Has(a, "media")) {
    status.Paper = cups::String(a, "media");
  } else if (ipp_attribute_t* col = ippFindAttribute(a, "media-col", IPP_TAG_BEGIN_COLLECTION)) {
    if (ipp_t* media = ippGetCollection(col, 0); media && cups::Has(media, "media-size-name"))
      status.Paper = cups::String(media, "media-size-name");
  }
  return status;
}

std::optional<TPrintJobStatus> DescribeCupsJob(std::uint32_t jobId, bool& ended) {
  ended = false;
  cups::IppPtr request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
               ("ipp://localhost/jobs/" + std::to_string(jobId)).c_str());
  cups::AddRequestedAttributes(
      request.get(),
      {"job-id", "job-state", "job-state-reasons", "job-printer-state-message", "job-name", "job-printer-uri",
       "job-originating-user-name", "job-priority", "time-at-creation", "time-at-processing",
       "time-at-completed", "job-impressions", "job-media-sheets", "job-impressions-completed",
       "job-media-sheets-completed", "job-k-octets", "job-k-octets-processed", "media", "media-col"});
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/jobs/");
  if (!result.Ok()) {
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText());
    throw EPrinter("The print server refused the job's details: " + result.message);
  }
  ended = IppJobEnded(cups::Integer(result.response.get(), "job-state"));
  TPrintJobStatus status = JobStatusFromAttributes(result.response.get());
  if (!status.Id.HasValue()) status.Id = jobId;
  return status;
}

}  // namespace velm
