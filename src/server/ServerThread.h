// The local secure server: the listener (THTTPSServerListeningThread) and its connections
// (THTTPSServerThread), TLS WebSocket sessions served by one I/O thread with Boost.Beast.
//
// Threads: the listener's I/O thread runs every socket (accept, TLS, HTTP, WebSocket frames, spooling of
// binary messages); the acceptance decision and every complete message are handed to the main loop in
// arrival order per connection; sends may come from any thread and are queued per connection. Only this
// header is public: the listener is Listener.cpp (Asio only), the sessions WebSocketSession.cpp (the one
// file that compiles Beast), instance announcements InstanceAnnouncement.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "protocol/Connection.h"
#include "protocol/SubscriberManager.h"
#include "runtime/Desktop.h"
#include "server/InstanceRegistry.h"

namespace velm {

class MainLoop;
class TCertificateStore;

// One accepted WebSocket connection as the acceptance handler and the dispatcher see it.
class THTTPSServerThread : public Connection {
 public:
  // The request target of the upgrade request: exactly as received when it begins with "/", else the
  // directory part of the target parsed as a URL.
  virtual const std::string& Path() const = 0;
  // The decision, made once on the main loop. Accept keeps the WebSocket open and starts reading; its
  // complete messages go to dispatcher on the main loop (none: messages are read and dropped).
  virtual void Accept(std::shared_ptr<SubscriberManager> dispatcher) = 0;
  // Closes the WebSocket with the status 403 after anything already queued.
  virtual void Refuse() = 0;
  // Ends the connection at once (no closing handshake).
  virtual void Abort() = 0;
};

// The dispatcher of a kept connection; it should hold the connection weakly (the connection owns it).
using DispatcherFactory = std::function<std::shared_ptr<SubscriberManager>(std::shared_ptr<Connection>)>;
// The acceptance handler: runs on the main loop with a connection whose WebSocket is established and calls
// Accept or Refuse on it, at once or later (after asking the user).
using AcceptHandler = std::function<void(std::shared_ptr<THTTPSServerThread>)>;

// The free disk space that spooling leaves when the configuration does not say: 256 MiB (enough for the
// desktop session to go on; little enough that a nearly full disk still prints ordinary jobs).
constexpr std::uint64_t kDefaultSpoolKeepFree = std::uint64_t(256) << 20;

struct TListenerSettings {
  // The server certificate with its private key (the first entry that has a key); further certificates are
  // sent as its chain.
  std::shared_ptr<const TCertificateStore> ServerCertificates;
  // Status display (and the desktop of the standard acceptance handler). Must outlive the listener.
  Desktop* desktop = nullptr;
  // Where acceptance decisions and messages run. Must outlive the listener.
  MainLoop* loop = nullptr;
  AcceptHandler OnAccept;
  // Error texts of the listener (bind failures, on the thread that calls Start) and of connections (TLS
  // and socket failures, on the I/O thread); optional. Must not block.
  std::function<void(const std::string&)> OnError;
  // The user registered as the main instance and announced otherwise; empty: the current user.
  std::string UserName;
  // Authorities trusted for the announcement to the main instance (the agent's CA).
  std::shared_ptr<const TCertificateStore> TrustedAuthorities;
  // Limit for the TLS handshake and the request headers of a new connection.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // Where the server listens (the configuration key ListenAddress): empty for loopback (127.0.0.1, and ::1
  // where the system has IPv6), one IP address, or "0.0.0.0" for every IPv4 interface.
  std::string ListenAddress;
  // Connections one peer address may hold at once (loopback carries every page of this machine), and
  // handshakes not yet done per address (past it the oldest of that address is dropped).
  std::size_t MaxConnectionsPerAddress = 16384;
  std::size_t MaxHandshakesPerAddress = 64;
  // Handshakes not yet done from all addresses together (loopback has millions of source addresses): past
  // it the oldest of all is dropped.
  std::size_t MaxHandshakes = 1024;
  // Where binary messages are spooled; empty: SpoolFile::DefaultDirectory().
  std::filesystem::path SpoolDirectory;
  // Spooling stops (the connection closes with 1011 and the reason) rather than leave less than this many
  // bytes free on the spool directory's disk (the configuration key MinFreeDiskSpaceMB); 0: no floor.
  std::uint64_t SpoolKeepFree = kDefaultSpoolKeepFree;
};

class THTTPSServerListeningThread {
 public:
  // Remembers the port asked for; nothing is bound until Start.
  explicit THTTPSServerListeningThread(std::uint16_t port);
  // Terminates and waits for the I/O thread.
  ~THTTPSServerListeningThread();
  THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
  THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

  // Call once before Start.
  void Configure(TListenerSettings settings);
  // Reports status 0, binds the port on the ListenAddress addresses (falling back to a port the system
  // chooses), listens, registers the current user when the asked port was bound, reports status 1 and starts
  // serving. When no port can be bound the errors are reported through OnError and nothing runs (status stays
  // 0). The announcement to the main instance (when another port was bound) runs on its own thread, once.
  // Throws std::runtime_error when the certificate cannot be used or ListenAddress is not an address.
  void Start();
  // Stops accepting and ends every connection at once; waits for the I/O thread. Idempotent, any thread
  // except the I/O thread.
  void Terminate();

  std::uint16_t Port() const { return port_; }
  // The port actually bound; 0 before Start or when nothing could be bound.
  std::uint16_t BoundPort() const { return boundPort_.load(); }
  bool Running() const;
  // The users' instances known to this one (the main instance's own entry and the announced ones).
  TInstanceRegistry& Instances();
  // Live connections (accepted sockets not yet ended).
  std::size_t ConnectionCount() const;

  // The status line of the tray for a status code: waiting, running (with the bound port and the computer
  // name) or downloading.
  static std::string StatusText(ServerStatus status, std::uint16_t askedPort, std::uint16_t boundPort);

  class Core;

 private:
  const std::uint16_t port_;
  std::atomic<std::uint16_t> boundPort_{0};
  // shared with the connections, which may outlive this object while other threads still hold them
  std::shared_ptr<Core> core_;
};

// The standard acceptance handler: "getClientAppInfo" in the target answers the client information,
// "getInstances" the instance listing (no dispatcher either way); every other connection is decided by the
// site lists, asking the user through desktop for an unknown site, and a kept one gets the greeting
// {"version","connection":"CONNECTED"} before anything else, then its dispatcher from factory.
AcceptHandler MakeAcceptHandler(Desktop& desktop, MainLoop& loop, TInstanceRegistry& instances,
                                DispatcherFactory factory);

// {"version":..., "os":"Linux", "arch": the machine architecture}.
std::string ClientAppInfoJson();
// {"version":..., "connection":"CONNECTED"}.
std::string GreetingJson();

}  // namespace velm
