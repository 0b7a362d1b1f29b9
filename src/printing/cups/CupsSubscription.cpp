/*
 * Keeps one pull subscription on the print server and turns its notifications into
 * TPrintServerEvent records. The constructor subscribes. Each Take then renews the lease if it is
 * due, asks for the events from nextSequence_ on, and converts the reply group by group. When the
 * server no longer knows the id, both Take and Renew go back to Create, which replaces the id, the
 * sequence position and the renewal time together.
 */
#include "printing/cups/CupsSubscription.h"

#include <cstring>

#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsSpooler.h"

namespace velm {

namespace {

// The lease of a subscription, and how often it is renewed while polled.
constexpr int kLeaseSeconds = 300;
// Must stay well below kLeaseSeconds: renewal happens only inside Take, so 120 of 300 seconds
// leaves 180 for late polls or a failed renewal.
constexpr std::chrono::seconds kRenewEvery{120};

// Names the server's root as the target of the request; the connection itself is
// CUPS_HTTP_DEFAULT, so localhost here does not choose the host.
constexpr const char* kServerUri = "ipp://localhost/";

// Never returns, so callers need no return after it. An unreachable server is tested first and
// gets its own text instead of the caller's.
[[noreturn]] void Fail(const cups::IppResult& result, const char* what) {
  if (result.ServerUnavailable()) throw EPrinter(cups::ServerUnavailableText());
  throw EPrinter(std::string(what) + ": " + result.message);
}

// The exact names must be tested before the "job-" prefix, which they share. Any other job event
// is judged by its state: job-state-changed with state 9 (completed) gives JobCompleted, with 5
// (processing) JobChanged, and a missing state counts as 0, so JobChanged. Whatever is left
// becomes PrinterChanged.
TPrintServerEvent::Kind KindOf(const std::string& event, int jobState) {
  if (event == "printer-added") return TPrintServerEvent::PrinterAdded;
  if (event == "printer-deleted") return TPrintServerEvent::PrinterDeleted;
  if (event == "job-created") return TPrintServerEvent::JobCreated;
  if (event == "job-completed") return TPrintServerEvent::JobCompleted;
  if (event.rfind("job-", 0) == 0)
    return jobState >= IPP_JSTATE_CANCELED ? TPrintServerEvent::JobCompleted : TPrintServerEvent::JobChanged;
  return TPrintServerEvent::PrinterChanged;
}

}  // namespace

TCupsSubscription::TCupsSubscription(std::vector<std::string> events) : events_(std::move(events)) {
  Create();
}

TCupsSubscription::~TCupsSubscription() {
  if (id_ <= 0) return;
  cups::IppPtr request = cups::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION, kServerUri);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id_);
  cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/");
}

void TCupsSubscription::Create() {
  cups::IppPtr request = cups::NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, kServerUri);
  std::vector<const char*> names;
  for (const auto& event : events_) names.push_back(event.c_str());
  ippAddStrings(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(names.size()), nullptr, names.data());
  ippAddString(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/");
  const int id = cups::Integer(result.response.get(), "notify-subscription-id");
  // A successful status without a positive id is a refusal too. The members are set only after
  // this check, so a failed Create leaves the old id and position in place.
  if (!result.Ok() || id <= 0) Fail(result, "The print server refused the event subscription");
  id_ = id;
  nextSequence_ = 1;
  renewedAt_ = std::chrono::steady_clock::now();
}

void TCupsSubscription::Renew() {
  cups::IppPtr request = cups::NewRequest(IPP_OP_RENEW_SUBSCRIPTION, kServerUri);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id_);
  ippAddInteger(request.get(), IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", kLeaseSeconds);
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/");
  // Create has already set renewedAt_, and Take carries on with the new id.
  if (result.status == IPP_STATUS_ERROR_NOT_FOUND) {
    Create();
    return;
  }
  // Throwing here leaves renewedAt_ as it was, so the next Take tries to renew again.
  if (!result.Ok()) Fail(result, "The print server refused to renew the event subscription");
  renewedAt_ = std::chrono::steady_clock::now();
}

std::vector<TPrintServerEvent> TCupsSubscription::Take() {
  if (id_ <= 0) Create();
  if (std::chrono::steady_clock::now() - renewedAt_ >= kRenewEvery) Renew();

  cups::IppPtr request = cups::NewRequest(IPP_OP_GET_NOTIFICATIONS, kServerUri);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id_);
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", nextSequence_);
  cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/");
  std::vector<TPrintServerEvent> events;
  if (result.status == IPP_STATUS_ERROR_NOT_FOUND) {
    // The server forgot the subscription (a restart): subscribe again; what happened meanwhile is lost.
    Create();
    return events;
  }
  if (!result.Ok()) Fail(result, "The print server refused to report events");

  // Each event is a group of its own; groups are separated by unnamed entries.
  struct Raw {
    std::string event, printer;
    int job = 0, jobState = 0, printerState = 0, sequence = 0;
    std::vector<std::string> reasons;
    bool hasPrinterState = false;
  } raw;
  // Ends the group being collected and clears raw, so that no field leaks into the next event.
  // Calling it with nothing collected does no harm, as the event name is empty.
  auto flush = [&] {
    // Drops events already delivered. A group without a sequence number counts as 0 and is dropped
    // too, since nextSequence_ starts at 1.
    if (!raw.event.empty() && raw.sequence >= nextSequence_) {
      TPrintServerEvent event;
      event.What = KindOf(raw.event, raw.jobState);
      event.PrinterName = raw.printer;
      event.JobId = raw.job > 0 ? static_cast<std::uint32_t>(raw.job) : 0;
      if (raw.hasPrinterState) {
        // "none" is IPP's keyword for no reasons, not a reason itself.
        std::erase(raw.reasons, std::string("none"));
        event.PrinterStatus = IppPrinterStatusBits(raw.printerState, raw.reasons);
      }
      events.push_back(std::move(event));
      // After event 7 the next request starts at 8.
      nextSequence_ = raw.sequence + 1;
    }
    raw = Raw{};
  };
  ipp_t* response = result.response.get();
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (!name || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
      flush();
      continue;
    }
    if (!std::strcmp(name, "notify-subscribed-event")) raw.event = ippGetString(attr, 0, nullptr);
    if (!std::strcmp(name, "notify-sequence-number")) raw.sequence = ippGetInteger(attr, 0);
    if (!std::strcmp(name, "printer-name")) raw.printer = ippGetString(attr, 0, nullptr);
    if (!std::strcmp(name, "notify-job-id")) raw.job = ippGetInteger(attr, 0);
    if (!std::strcmp(name, "job-state")) raw.jobState = ippGetInteger(attr, 0);
    if (!std::strcmp(name, "printer-state")) {
      raw.printerState = ippGetInteger(attr, 0);
      raw.hasPrinterState = true;
    }
    if (!std::strcmp(name, "printer-state-reasons"))
      for (int i = 0; i < ippGetCount(attr); ++i) raw.reasons.emplace_back(ippGetString(attr, i, nullptr));
  }
  // The last group may have no separator after it to end it in the loop.
  flush();
  return events;
}

}  // namespace velm
