// A subscriber carries out one request of one page: the dispatcher creates it for a request id, it does its
// work at once or over time, sends results, errors or binary data tagged with its id, and ends the request
// with Finish. Every request handler derives from TSubscriber.
//
// Life of a handler:
//   1. The dispatcher (main loop) constructs it through the message type table with (dispatcher, code, id).
//      The constructor only records its parameters; it calls one of the two base constructors, Create or
//      CreateWithWatchers.
//   2. The dispatcher calls Start(data) at once, still on the main loop. Start reads the parameters and
//      either answers (SendResult(result, true)), fails (ReportError(text, 1 or 2) then Finish), or starts
//      longer work and returns. Start is separate from the constructor so that it may use
//      shared_from_this() to hand itself to a worker or a watcher.
//   3. A handler that has not finished when Start returns is registered under its id (unless it called
//      DeclineFollowUps); later messages with that id reach it through Deliver (main loop) until it finishes.
//      An error thrown out of Start or Deliver is answered by the dispatcher with an error envelope carrying
//      its text and the end marker.
//
// Ownership and threads: the dispatcher owns registered subscribers and releases them at Finish or when the
// connection ends. Code that works for a subscriber outside the main loop (a worker thread, a watcher)
// holds a shared_ptr (or a weak_ptr it locks for each call) to it, never a plain pointer. Send operations
// may be called from any thread; after the connection has ended they do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/Json.h"
#include "protocol/BinaryPayload.h"
#include "protocol/SubscriberManager.h"

namespace velm {

// What a request carries: the parsed "data" of a text message, or the payload of a binary message.
using TMessageData = std::variant<json, TBinaryPayload>;
inline bool IsJson(const TMessageData& data) { return data.index() == 0; }

// Message boxes of ShowMessage.
enum class TMessageKind { Information, Warning, Error, Confirmation };
enum class TMessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class TMessageButton { Ok, Cancel, Yes, No };

// Abstract contract of a request handler.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  virtual ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The Desktop port of the dispatcher (null without a user interface or once the connection has ended).
  virtual Desktop* GetOwner() const = 0;
  // Ends the request: the end marker is sent and the dispatcher releases this subscriber.
  virtual void Finish() = 0;
  // A modal message box titled with the product name; returns the pressed button. See TSubscriber.
  virtual TMessageButton ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) = 0;
  // One result envelope whose "data" is the given value; Finish follows when last is true.
  virtual void SendResult(json data, bool last) = 0;
  // One binary message (the bytes, then the id); Finish follows when last is true.
  virtual void SendBinary(std::vector<std::uint8_t> bytes, bool last) = 0;
  // Severity 1 or 2: an error envelope and an event-log entry; any other severity: nothing. The request
  // stays open; a handler that gives up calls Finish right after.
  virtual void ReportError(const std::string& message, int severity) = 0;
  // The second half of construction (see the life of a handler above). Main loop.
  virtual void Start(TMessageData data) = 0;
  // A further message with this id (main loop): calls OnData when assigned, otherwise ignores it.
  virtual void Deliver(TMessageData data) = 0;

  const std::string& Id() const { return Id_; }
  // This request takes no further messages: the dispatcher does not register it, so a later message with
  // its id starts a new request, as it would had this one answered at once. For one-shot answers that are
  // computed off the main loop. Call it in Start.
  void DeclineFollowUps() { declinesFollowUps_ = true; }
  // Receives later messages with the same id; unassigned by default. Main loop only.
  std::function<void(TMessageData& data)> OnData;

 protected:
  Subscriber(std::weak_ptr<SubscriberManager> manager, std::string id)
      : Manager(std::move(manager)), Id_(std::move(id)) {}

  // The services (watchers) the dispatcher held when this subscriber was created; a later replacement in
  // the application does not reach them. Never null.
  std::shared_ptr<const TServices> Services;
  // The dispatcher; it owns this subscriber, so it is held weakly. Expired once the connection has ended.
  std::weak_ptr<SubscriberManager> Manager;

 private:
  friend class TSubscriberManager;
  std::string Id_;
  // Set when the end marker has been sent. Guarded by the dispatcher's send lock.
  bool finished_ = false;
  // Main loop only.
  bool declinesFollowUps_ = false;
};

// The implementation every handler derives from.
class TSubscriber : public Subscriber {
 public:
  // Tags of the two base constructors, kept apart for the handlers' own documentation: handlers created from
  // binary messages use Create, handlers of text messages CreateWithWatchers. Both take the dispatcher's
  // services. The type code is for the subclass and not stored here.
  struct Create {};
  struct CreateWithWatchers {};

  TSubscriber(Create, SubscriberManager& manager, int code, std::string id);
  TSubscriber(CreateWithWatchers, SubscriberManager& manager, int code, std::string id);

  Desktop* GetOwner() const override;
  void Finish() override;
  // Runs through the Desktop port. Information: ShowInformation; warning and error: ShowError; both return
  // Ok at once. Buttons other than Ok ask the user and block the calling thread until answered (Yes/Ok or
  // No/Cancel): never on the main loop, hand the question to a worker. Without a desktop: Cancel / No.
  TMessageButton ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) override;
  void SendResult(json data, bool last) override;
  void SendBinary(std::vector<std::uint8_t> bytes, bool last) override;
  void ReportError(const std::string& message, int severity) override;
  void Deliver(TMessageData data) override;
  // The dispatcher's DecryptText: for texts the page encrypted with the session certificate's public key.
  std::string Decrypt(const std::string& text);
  // The page's origin (its work shares a lane with its other connections); "" once the connection ended.
  std::string Origin() const;
};

// The constructor signature of the message type table: handlers are created through it by the dispatcher.
using SubscriberFactory = std::shared_ptr<Subscriber> (*)(SubscriberManager& manager, int code,
                                                          std::string id);

template <class Handler>
std::shared_ptr<Subscriber> MakeSubscriber(SubscriberManager& manager, int code, std::string id) {
  return std::make_shared<Handler>(manager, code, std::move(id));
}

}  // namespace velm
