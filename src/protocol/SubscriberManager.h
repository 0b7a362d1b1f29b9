// The message dispatcher of one connection: reads the page's envelopes, routes each to the request handler
// (subscriber) that owns its id or creates one from the message type table, and owns the connection's
// outgoing envelopes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "common/SpoolFile.h"
#include "protocol/Services.h"

namespace velm {

class Connection;
class Desktop;
class Subscriber;
class TCertificateStore;
struct TCertificateEntry;
class TServices;

// Abstract contract. Created with CreateSubscriberManager (so always owned by a shared_ptr); subscribers
// hold it weakly, so that sends after the connection has gone are dropped instead of reaching freed memory.
class SubscriberManager : public std::enable_shared_from_this<SubscriberManager> {
 public:
  virtual ~SubscriberManager() = default;

  // ---- Connection-facing. Main loop only, in arrival order for the connection.
  // A complete, non-empty text message.
  virtual void HandleText(std::string_view message) = 0;
  // A complete binary message, spooled; the dispatcher (or the handler it creates) owns the file now.
  virtual void HandleBinary(SpoolFile message) = 0;
  // The connection has ended: release every subscriber; nothing is sent afterwards. Idempotent.
  virtual void Shutdown() = 0;

  // ---- Subscriber-facing. Any thread. Each call is one envelope, atomic with respect to every other send
  // of this dispatcher; the connection writes them in call order. Anything a subscriber sends after its
  // Finish, or after Shutdown, is dropped: the end marker is always a request's last envelope.
  // A result envelope {"id","type":"message","data":data}.
  virtual void SendMessage(Subscriber& from, json data) = 0;
  // A binary message: the bytes followed by the request id in UTF-8.
  virtual void SendBinary(Subscriber& from, std::vector<std::uint8_t> bytes) = 0;
  // An error envelope {"id","type":"error","data":message}, also written to the event log. The request
  // stays open.
  virtual void SendError(Subscriber& from, const std::string& message) = 0;
  // The end marker {"id","type":"message","last":true}; the subscriber is unregistered and released (the
  // caller's own reference keeps it alive until the caller lets go). A second Finish sends nothing.
  virtual void Finish(Subscriber& from) = 0;

  // The text of a Base64 CMS EnvelopedData message (RFC 5652) decrypted with the session certificate's key.
  // Throws std::runtime_error with the reason when there is no session certificate or the text does not
  // decrypt. Any thread. The result is never logged.
  virtual std::string DecryptText(const std::string& text) = 0;
  // The connection certificate with its key, issued by the first entry of the CA store on the first call
  // and kept for the connection's life. Throws std::runtime_error when it cannot be issued. Any thread;
  // the first call takes as long as an RSA key generation.
  virtual const TCertificateEntry& SessionCertificate() = 0;

  // The origin of the connection's page as it sent it; empty once the connection has gone, or for a
  // dispatcher without a page. Any thread. The page's work shares a lane with its other connections.
  virtual std::string PageOrigin() const { return {}; }
  // The Desktop port through which subscribers show messages; may be null (no user interface at all).
  virtual Desktop* GetOwner() const = 0;
  // The process-wide services (watchers) given by the application right after creation (main loop);
  // subscribers take the set current at their creation. Never null.
  virtual void SetServices(std::shared_ptr<const TServices> services) = 0;
  virtual std::shared_ptr<const TServices> Services() const = 0;
  // Runs work off the main loop on this connection's worker queue: one item at a time in call order, so
  // that the slow requests of one page are answered in the order they arrived; the queues of all
  // connections take turns on the shared workers, so one page's slow requests never hold up another's.
  // work must keep alive what it uses. Any thread.
  virtual void RunInOrder(std::function<void()> work) = 0;
};

}  // namespace velm
