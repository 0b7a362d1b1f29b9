#include "protocol/SubscriberManager.h"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "certs/CertificateAuthority.h"
#include "certs/CertificateStore.h"
#include "certs/SessionCertificate.h"
#include "protocol/Connection.h"
#include "protocol/Envelope.h"
#include "protocol/MessageTypes.h"
#include "protocol/Subscriber.h"
#include "runtime/BackgroundWork.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// The text of one reply envelope, built in a buffer that the sending thread reuses: the connection copies
// the envelope into its own output, so no envelope needs a string of its own. A buffer grown by a large
// reply is freed again.
class EnvelopeBuffer {
 public:
  EnvelopeBuffer() : text(buffer_) { text.clear(); }
  ~EnvelopeBuffer() {
    if (text.capacity() > kKept) std::string().swap(text);
  }
  EnvelopeBuffer(const EnvelopeBuffer&) = delete;
  EnvelopeBuffer& operator=(const EnvelopeBuffer&) = delete;
  std::string& text;

 private:
  static constexpr std::size_t kKept = 64 * 1024;
  static thread_local std::string buffer_;
};
thread_local std::string EnvelopeBuffer::buffer_;

}  // namespace

class TSubscriberManager final : public SubscriberManager {
 public:
  TSubscriberManager(std::shared_ptr<Connection> connection, Desktop* desktop,
                     std::shared_ptr<const TCertificateStore> caStorage, TMessageTypeTable types)
      : connection_(connection), desktop_(desktop), caStorage_(std::move(caStorage)), types_(types) {}
  ~TSubscriberManager() override { Shutdown(); }

  void HandleText(std::string_view message) override;
  void HandleBinary(SpoolFile message) override;
  void Shutdown() override;

  void SendMessage(Subscriber& from, json data) override;
  void SendBinary(Subscriber& from, std::vector<std::uint8_t> bytes) override;
  void SendError(Subscriber& from, const std::string& message) override;
  std::string PageOrigin() const override;
  void Finish(Subscriber& from) override;

  std::string DecryptText(const std::string& text) override;
  const TCertificateEntry& SessionCertificate() override;

  Desktop* GetOwner() const override { return desktop_; }
  void SetServices(std::shared_ptr<const TServices> services) override {
    services_ = services ? std::move(services) : std::make_shared<const TServices>();
  }
  std::shared_ptr<const TServices> Services() const override { return services_; }
  // Throws (the request is then answered with the error and its end marker) when kMaxSlowInFlight of this
  // connection's slow requests are already waiting or running.
  void RunInOrder(std::function<void()> work) override;

 private:
  // Hands a request to the subscriber that owns its id, or creates the handler of its code.
  void Route(const std::string& id, int code, TMessageData data);
  // An error thrown out of a handler: the error envelope with its text, then the end marker.
  void FailRequest(const std::shared_ptr<Subscriber>& handler, const std::string& id,
                   const std::string& text);
  // The dispatcher's own replies, for requests that have no subscriber.
  void SendRequestError(const std::string& id, std::string_view text);
  void SendRequestEnd(const std::string& id);
  // Queues one envelope on the connection (which copies it). Caller holds sendLock_.
  void EmitText(std::string_view text);

  std::weak_ptr<Connection> connection_;
  Desktop* const desktop_;
  const std::shared_ptr<const TCertificateStore> caStorage_;
  const TMessageTypeTable types_;
  // Set on the main loop right after creation; read by subscriber constructors on the main loop.
  std::shared_ptr<const TServices> services_ = std::make_shared<const TServices>();
  // The page's queue of slow requests (shared by every connection of its origin), taken at the first slow
  // request; this connection's slow requests waiting or running in it; and a token whose end tells the
  // queue to skip what this connection left (answers to a page that has gone would be dropped anyway).
  // slowQueueLock_ guards slowWork_.
  std::mutex slowQueueLock_;
  std::shared_ptr<TWorkQueue> slowWork_;
  const std::shared_ptr<std::atomic<std::size_t>> slowInFlight_ = std::make_shared<std::atomic<std::size_t>>(0);
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  // Serialises every send of this dispatcher and guards subscribers_, closed_ and the finished flag of
  // every subscriber, so that an envelope, the check that its request is still open, and Finish's end
  // marker with the removal of the id happen atomically. Held for one envelope at a time; never held
  // while a handler runs or a subscriber is released.
  std::mutex sendLock_;
  std::unordered_map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  bool closed_ = false;

  // Guards the one-time creation of sessionCertificate_ (which takes as long as an RSA key generation, so
  // it is not sendLock_). The entry is never replaced once made, so references to it stay valid.
  std::mutex certificateLock_;
  std::unique_ptr<TCertificateEntry> sessionCertificate_;
};

// A page's slow requests waiting or running at once. The queues of all pages take turns on the shared
// workers, so a page never waits for more than one item of each other page; this bound keeps one page from
// queueing without limit (memory, and the work done for a page that may have gone).
constexpr std::size_t kMaxSlowInFlight = 8;

// The slow-request queue of a page: one per origin, shared by the page's connections, so that a page with
// forty connections takes one turn on the shared workers like a page with one. A dispatcher without an
// origin has a queue of its own.
std::shared_ptr<TWorkQueue> PageQueue(const std::string& origin) {
  if (origin.empty()) return std::make_shared<TWorkQueue>();
  static std::mutex mutex;  // guards queues
  static std::map<std::string, std::weak_ptr<TWorkQueue>> queues;
  std::lock_guard lock(mutex);
  for (auto it = queues.begin(); it != queues.end();) it = it->second.expired() ? queues.erase(it) : std::next(it);
  std::weak_ptr<TWorkQueue>& entry = queues[origin];
  std::shared_ptr<TWorkQueue> queue = entry.lock();
  if (!queue) {
    queue = std::make_shared<TWorkQueue>();
    entry = queue;
  }
  return queue;
}

void TSubscriberManager::RunInOrder(std::function<void()> work) {
  if (*slowInFlight_ >= kMaxSlowInFlight)
    throw std::runtime_error("Error: Too many slow requests are in progress on this connection (at most " +
                             std::to_string(kMaxSlowInFlight) +
                             "): send the next one when one has been answered");
  std::shared_ptr<TWorkQueue> queue;
  {
    std::lock_guard lock(slowQueueLock_);
    if (!slowWork_) slowWork_ = PageQueue(PageOrigin());
    queue = slowWork_;
  }
  ++*slowInFlight_;
  queue->Post([count = slowInFlight_, alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
    struct TDone {
      std::atomic<std::size_t>& count;
      ~TDone() { --count; }
    } done{*count};
    if (!alive.expired()) work();
  });
}

std::shared_ptr<SubscriberManager> CreateSubscriberManager(std::shared_ptr<Connection> connection,
                                                           Desktop* desktop,
                                                           std::shared_ptr<const TCertificateStore> caStorage,
                                                           TMessageTypeTable table) {
  return std::make_shared<TSubscriberManager>(std::move(connection), desktop, std::move(caStorage), table);
}

void TSubscriberManager::HandleText(std::string_view message) {
  std::optional<TTextEnvelope> envelope = ParseTextEnvelope(message);
  if (!envelope) {
    SendRequestError(std::string(kNoId), kIdNotFoundError);
    return;
  }
  const int code = envelope->hasType ? GetMessageType(envelope->type, types_) : -1;
  if (code < 0) {
    SendRequestError(envelope->id, kNotSupportedError);
    return;
  }
  json data;
  try {
    data = ParseRequestData(envelope->data);
  } catch (const std::exception& e) {
    SendRequestError(envelope->id, e.what());
    // A request that never started ends here, so the page is not left waiting for its end marker; a running
    // one keeps its id and sends its own end marker later.
    bool running = false;
    {
      std::lock_guard lock(sendLock_);
      running = subscribers_.count(envelope->id) != 0;
    }
    if (!running) SendRequestEnd(envelope->id);
    return;
  }
  Route(envelope->id, code, std::move(data));
}

void TSubscriberManager::HandleBinary(SpoolFile message) {
  TBinaryEnvelope envelope;
  try {
    const std::uint64_t size = message.Size();
    std::uint8_t head[5] = {};
    std::uint8_t tail[kBinaryIdSize] = {};
    const std::size_t headSize = message.ReadAt(0, head, sizeof head);
    std::size_t tailSize = 0;
    if (size >= kMinBinaryMessageSize) tailSize = message.ReadAt(size - kBinaryIdSize, tail, sizeof tail);
    envelope = ParseBinaryEnvelope(size, {head, headSize}, {tail, tailSize});
    if (envelope.status == TBinaryEnvelope::Status::Ok) message.Truncate(envelope.payloadEnd);
  } catch (const std::exception& e) {
    // The spool file could not be read back: nothing of the message is usable, not even its id.
    SendRequestError(std::string(kNoId), e.what());
    return;
  }
  switch (envelope.status) {
    case TBinaryEnvelope::Status::NoId:
      SendRequestError(std::string(kNoId), kIdNotFoundError);
      return;
    case TBinaryEnvelope::Status::Unsupported:
      SendRequestError(envelope.id, kNotSupportedError);
      return;
    case TBinaryEnvelope::Status::Ok:
      break;
  }
  Route(envelope.id, envelope.kind, TBinaryPayload(std::move(message), envelope.payloadOffset));
}

void TSubscriberManager::Route(const std::string& id, int code, TMessageData data) {
  std::shared_ptr<Subscriber> handler;
  {
    std::lock_guard lock(sendLock_);
    if (closed_) return;
    if (auto it = subscribers_.find(id); it != subscribers_.end()) handler = it->second;
  }

  // A registered id takes every further message, whatever its type. The local reference keeps the handler
  // alive even if it finishes inside Deliver.
  if (handler) {
    try {
      handler->Deliver(std::move(data));
    } catch (const std::exception& e) {
      FailRequest(handler, id, e.what());
    } catch (...) {
      FailRequest(handler, id, "Error: Unexpected failure");
    }
    return;
  }

  const TMessageType* type = FindMessageType(code, types_);
  if (!type || !type->create) {
    SendRequestError(
        id, "Error: Operation \"" + std::string(type ? type->label : "unknown") + "\" is not available");
    SendRequestEnd(id);
    return;
  }
  try {
    handler = type->create(*this, code, id);
    handler->Start(std::move(data));
  } catch (const std::exception& e) {
    FailRequest(handler, id, e.what());
    return;
  } catch (...) {
    FailRequest(handler, id, "Error: Unexpected failure");
    return;
  }

  // A handler that finished inside Start (or on a worker since) is done and not registered; nor is one that
  // takes no follow-ups.
  if (handler->declinesFollowUps_) return;
  std::lock_guard lock(sendLock_);
  if (!handler->finished_ && !closed_) subscribers_.emplace(id, std::move(handler));
}

void TSubscriberManager::FailRequest(const std::shared_ptr<Subscriber>& handler, const std::string& id,
                                     const std::string& text) {
  if (handler) {
    SendError(*handler, text);
    Finish(*handler);
  } else {
    SendRequestError(id, text);
    SendRequestEnd(id);
  }
}

void TSubscriberManager::EmitText(std::string_view text) {
  if (auto connection = connection_.lock()) connection->SendText(text);
}

void TSubscriberManager::SendRequestError(const std::string& id, std::string_view text) {
  {
    EnvelopeBuffer envelope;
    AppendErrorEnvelope(envelope.text, id, text);
    std::lock_guard lock(sendLock_);
    if (closed_) return;
    EmitText(envelope.text);
  }
  // A page can send malformed messages at will: its entries are rate-limited by its origin.
  const auto connection = connection_.lock();
  logger().LogFromPage(LogKind::Error, connection ? connection->Origin() : std::string(),
                       FormatJobError(id, std::string(text)));
}

void TSubscriberManager::SendRequestEnd(const std::string& id) {
  EnvelopeBuffer envelope;
  AppendEndEnvelope(envelope.text, id);
  std::lock_guard lock(sendLock_);
  if (!closed_) EmitText(envelope.text);
}

void TSubscriberManager::SendMessage(Subscriber& from, json data) {
  EnvelopeBuffer envelope;
  AppendResultEnvelope(envelope.text, from.Id(), data);
  std::lock_guard lock(sendLock_);
  if (!from.finished_ && !closed_) EmitText(envelope.text);
}

void TSubscriberManager::SendBinary(Subscriber& from, std::vector<std::uint8_t> bytes) {
  bytes.insert(bytes.end(), from.Id().begin(), from.Id().end());
  std::lock_guard lock(sendLock_);
  if (from.finished_ || closed_) return;
  if (auto connection = connection_.lock()) connection->SendBinary(std::move(bytes));
}

void TSubscriberManager::SendError(Subscriber& from, const std::string& message) {
  {
    EnvelopeBuffer envelope;
    AppendErrorEnvelope(envelope.text, from.Id(), message);
    std::lock_guard lock(sendLock_);
    if (from.finished_ || closed_) return;
    EmitText(envelope.text);
  }
  // A page can make its requests fail at will: rate-limited by its origin, as malformed messages are.
  logger().LogFromPage(LogKind::Error, PageOrigin(), FormatJobError(from.Id(), message));
}

std::string TSubscriberManager::PageOrigin() const {
  const auto connection = connection_.lock();
  return connection ? connection->Origin() : std::string();
}

void TSubscriberManager::Finish(Subscriber& from) {
  // Declared first so that it goes last: a subscriber's destructor may send, which reuses the buffer.
  std::shared_ptr<Subscriber> released;
  EnvelopeBuffer envelope;
  AppendEndEnvelope(envelope.text, from.Id());
  {
    std::lock_guard lock(sendLock_);
    if (from.finished_) return;
    from.finished_ = true;
    if (closed_) return;
    EmitText(envelope.text);
    // The id may meanwhile belong to a newer request: remove only this subscriber's own entry.
    if (auto it = subscribers_.find(from.Id()); it != subscribers_.end() && it->second.get() == &from) {
      released = std::move(it->second);
      subscribers_.erase(it);
    }
  }
  // released goes here, outside the lock (its destructor may close ports or join threads).
}

void TSubscriberManager::Shutdown() {
  std::unordered_map<std::string, std::shared_ptr<Subscriber>> released;
  {
    std::lock_guard lock(sendLock_);
    closed_ = true;
    released.swap(subscribers_);
  }
}

const TCertificateEntry& TSubscriberManager::SessionCertificate() {
  std::lock_guard lock(certificateLock_);
  if (!sessionCertificate_) {
    if (!caStorage_ || caStorage_->Empty())
      throw std::runtime_error("No certificate authority is available to issue the session certificate");
    sessionCertificate_ =
        std::make_unique<TCertificateEntry>(GenerateConnectionCertificate(caStorage_->First()));
  }
  return *sessionCertificate_;
}

std::string TSubscriberManager::DecryptText(const std::string& text) {
  const TCertificateEntry* certificate = nullptr;
  {
    std::lock_guard lock(certificateLock_);
    certificate = sessionCertificate_.get();
  }
  if (!certificate)
    throw std::runtime_error(
        "Unable to decrypt the text: no session certificate was issued on this connection");
  return DecryptCmsText(text, *certificate);
}

}  // namespace velm
