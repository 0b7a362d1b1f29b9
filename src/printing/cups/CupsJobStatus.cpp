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

}  // namespace

std::uint32_t IppJobStatusBits(int jobState, const std::vector<std::string>& reasons) {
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
      return 0x100;  // DELETED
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
  const std::uint32_t bits = IppJobStatusBits(state, cups::Strings(a, "job-state-reasons"));
  status.State = bits;
  status.StateDescription = JobStatusDescription(bits);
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
      {"job-id", "job-state", "job-state-reasons", "job-name", "job-printer-uri", "job-originating-user-name",
       "job-priority", "time-at-creation", "time-at-processing", "time-at-completed", "job-impressions",
       "job-media-sheets", "job-impressions-completed", "job-media-sheets-completed", "job-k-octets",
       "job-k-octets-processed", "media", "media-col"});
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/jobs/");
  if (!result.Ok()) {
    if (result.status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
    if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText(result.message));
    throw EPrinter("The print server refused the job's details: " + result.message);
  }
  ended = IppJobEnded(cups::Integer(result.response.get(), "job-state"));
  TPrintJobStatus status = JobStatusFromAttributes(result.response.get());
  if (!status.Id.HasValue()) status.Id = jobId;
  return status;
}

}  // namespace velm
