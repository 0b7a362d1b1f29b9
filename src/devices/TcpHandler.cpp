/*
 * Turns one page request into a TCP session: Start validates it, checks the destination, takes a
 * session place and only then creates and starts the client. From there the client's events become
 * results, errors or the end of the request, while OnFollowUp carries the page's messages the
 * other way. The events hold the handler weakly, so one that comes after the handler is gone does
 * nothing.
 */
#include "devices/TcpHandler.h"

#include <stdexcept>

#include "common/HarUtils.h"
#include "devices/DeviceIo.h"
#include "devices/ReceivedText.h"
#include "devices/TcpClient.h"
#include "protocol/DestinationCheck.h"

namespace velm {

std::optional<TTcpRequest> ParseTcpRequest(const json& data) {
  TTcpRequest request;
  request.Address = JsonString(data, "address");
  const std::int64_t port = JsonInt(data, "port", 0);
  // The range is tested on the 64-bit value, before the cast to int: 4294967376 is refused instead
  // of turning into port 80.
  if (request.Address.empty() || port <= 0 || port > 65535) return std::nullopt;
  request.Port = static_cast<int>(port);
  // A negative time-out becomes 0, which the client takes as no limit of its own.
  request.Timeout = std::chrono::milliseconds(std::max<std::int64_t>(0, JsonInt(data, "timeout", 1000)));
  const std::int64_t size = JsonInt(data, "receive_buffer_size", 8192);
  // A size of 0 gives 8192, 500 stays 500 and 5000000 is cut to 1048576.
  request.ReceiveBufferSize =
      size < 1 ? 8192 : static_cast<std::size_t>(std::min<std::int64_t>(size, kMaxReceiveBufferSize));
  return request;
}

TTcpHandler::TTcpHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)) {}

// client_ is null when Start refused the request. Close posts work that holds the client, so the
// client outlives this handler until its socket is closed.
TTcpHandler::~TTcpHandler() {
  if (client_) client_->Close();
}

void TTcpHandler::Start(TMessageData data) {
  if (StartsWith(GetBranding().ProductName, "Inkway")) {
    ReportError("Feature not supported for Inkway", 2);
    return Finish();
  }
  const json request = IsJson(data) ? std::get<json>(data) : json::object();
  std::optional<TTcpRequest> parsed = ParseTcpRequest(request);
  if (!parsed) {
    ReportError("TCP Comm required parameters were not specified or are invalid", 2);
    return Finish();
  }
  // Only destinations on the allow list; an unknown one is refused like a blocked one, without asking.
  const std::string destination = parsed->Address + ":" + std::to_string(parsed->Port);
  auto check = Services->Get<TDestinationCheck>();
  if (!check || !check->IsAllowed(parsed->Address, parsed->Port)) {
    ReportError("Cannot connect to `" + destination + "` because it's not in the allow list.", 2);
    return Finish();
  }
  // The place is taken after the allow list check, so a refused destination never uses one up.
  auto io = Services->Get<TDeviceIo>();
  if (!io) throw std::runtime_error("TCP connections are not available in this agent");
  {
    std::lock_guard lock(slotLock_);
    slot_ = io->AcquireSession();
  }
  if (!HasSlot()) {
    ReportError("Too many port and TCP sessions are open in this agent; close one and try again", 2);
    return Finish();
  }

  // A strong reference would close a cycle: the handler owns client_, the client owns the events,
  // and the events would own the handler.
  std::weak_ptr<Subscriber> self = weak_from_this();
  TTcpClient::Events events;
  events.OnConnect = [self](const std::string* error) {
    auto owner = self.lock();
    if (!owner) return;
    if (error) {
      owner->ReportError(*error, 2);
      return owner->Finish();
    }
    owner->SendResult(json{{"result", "Connected"}}, false);
  };
  events.OnReceived = [self](std::string bytes) {
    if (auto owner = self.lock()) owner->SendResult(ReceivedData(bytes), false);
  };
  events.OnClosed = [self] {
    if (auto owner = self.lock()) owner->Finish();
  };
  events.OnSendFailed = [self](int code) {
    if (auto owner = self.lock()) {
      owner->ReportError("Could not send data. Error code: " + std::to_string(code), 2);
      owner->Finish();
    }
  };
  client_ = std::make_shared<TTcpClient>(std::move(io), parsed->Address, parsed->Port, parsed->Timeout,
                                         parsed->ReceiveBufferSize, std::move(events));
  // OnFollowUp uses client_ without a null test, so follow-ups are accepted only once it is set.
  OnData = [this](TMessageData& message) { OnFollowUp(message); };
  client_->Connect();
}

void TTcpHandler::OnFollowUp(TMessageData& data) {
  // Binary follow-ups carry nothing for a text session.
  if (!IsJson(data)) return;
  const json& message = std::get<json>(data);
  // A message with both "close" and "data" ends the session and its data is not sent.
  if (JsonBool(message, "close")) return Finish();
  // Sent before the connection is up, the text waits and goes out once connected.
  if (std::string text = JsonString(message, "data"); !text.empty()) client_->Send(std::move(text));
}

// The swap under the lock lets only one of two simultaneous calls take the place; the other finds
// it empty. The release runs outside the lock and before the base class ends the request, so a
// page that answers the end marker with a new session finds the place free. The socket is left to
// the destructor.
void TTcpHandler::Finish() {
  std::shared_ptr<void> place;
  {
    std::lock_guard lock(slotLock_);
    place.swap(slot_);
  }
  place.reset();
  TSubscriber::Finish();
}

bool TTcpHandler::HasSlot() {
  std::lock_guard lock(slotLock_);
  return slot_ != nullptr;
}

}  // namespace velm
