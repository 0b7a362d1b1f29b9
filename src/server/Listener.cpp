// The listener: binds, accepts and hands each socket to a WebSocket session; keeps the registry of live
// sessions and the per-address limits. Asio only: Beast stays in WebSocketSession.cpp.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/ip/v6_only.hpp>
#include <csignal>
#include <stdexcept>

#include "certs/CertificateStore.h"
#include "certs/OpenSslTypes.h"
#include "common/HarUtils.h"
#include "common/SpoolFile.h"
#include "runtime/EventLog.h"
#include "runtime/MainLoop.h"
#include "server/InstanceAnnouncement.h"
#include "server/ListenerCore.h"

namespace velm {
namespace {

namespace net = boost::asio;

// A burst of at least this many handshakes has its memory given back once they have all ended.
constexpr std::size_t kTrimAfterHandshakes = 64;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

SslCtxPtr MakeServerContext(const TCertificateStore& store) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error(OpenSslError("Unable to create the TLS server context"));
  const TCertificateEntry* leaf = nullptr;
  for (const TCertificateEntry& entry : store.Entries())
    if (entry.privateKey && entry.certificate) {
      leaf = &entry;
      break;
    }
  if (!leaf) throw std::runtime_error("The server certificate store holds no certificate with a private key");
  if (SSL_CTX_use_certificate(ctx.get(), leaf->certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), leaf->privateKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error(OpenSslError("Unable to use the server certificate"));
  for (const TCertificateEntry& entry : store.Entries())
    if (&entry != leaf && entry.certificate &&
        SSL_CTX_add1_chain_cert(ctx.get(), entry.certificate.get()) != 1)
      throw std::runtime_error(OpenSslError("Unable to add a certificate to the server chain"));
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

void RaiseOpenFileLimit() {
  // Every page holds a descriptor: use all that the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The addresses to listen on: loopback (127.0.0.1, and ::1 where the system has IPv6) unless ListenAddress
// names one address; "0.0.0.0" is every IPv4 interface. Throws std::runtime_error for a value that is not
// an address.
std::vector<net::ip::address> ListenAddresses(const std::string& configured) {
  const std::string text = Trim(configured);
  if (text.empty()) return {net::ip::address_v4::loopback(), net::ip::address_v6::loopback()};
  error_code ec;
  const net::ip::address address = net::ip::make_address(text, ec);
  if (ec) throw std::runtime_error("The setting ListenAddress is not an IP address: '" + text + "'");
  return {address};
}

}  // namespace

void THTTPSServerListeningThread::Core::ReportStatus(ServerStatus status) {
  std::lock_guard lock(statusMutex_);
  // Only changes reach the desktop: every upload reports receiving and running again.
  if (lastStatus_ == status) return;
  lastStatus_ = status;
  if (settings.desktop)
    settings.desktop->SetServerStatus(status, StatusText(status, askedPort, boundPort.load()));
}

void THTTPSServerListeningThread::Core::ReportError(const std::string& text) {
  if (settings.OnError) settings.OnError(text);
}

bool THTTPSServerListeningThread::Core::Register(THTTPSServerThread& session,
                                                 std::weak_ptr<THTTPSServerThread> weak,
                                                 const std::string& peer) {
  std::lock_guard lock(sessionsMutex_);
  std::size_t& count = perAddress_[peer];
  if (count >= settings.MaxConnectionsPerAddress) return false;
  ++count;
  sessions_.emplace(&session, Entry{std::move(weak), peer});
  return true;
}

void THTTPSServerListeningThread::Core::Unregister(THTTPSServerThread& session) {
  std::lock_guard lock(sessionsMutex_);
  auto it = sessions_.find(&session);
  if (it == sessions_.end()) return;
  if (auto count = perAddress_.find(it->second.peer); count != perAddress_.end() && --count->second == 0)
    perAddress_.erase(count);
  sessions_.erase(it);
}

std::size_t THTTPSServerListeningThread::Core::SessionCount() const {
  std::lock_guard lock(sessionsMutex_);
  return sessions_.size();
}

std::uint64_t THTTPSServerListeningThread::Core::BeginHandshake(const std::string& peer,
                                                                std::weak_ptr<THTTPSServerThread> session) {
  // The oldest handshake of the address gives way, or the oldest of all when all addresses together hold
  // the bound; its own EndHandshake then finds nothing to remove.
  auto dropOldest = [&](std::map<std::uint64_t, std::weak_ptr<THTTPSServerThread>>& pending, const std::string& address) {
    auto oldest = pending.begin();
    std::shared_ptr<THTTPSServerThread> victim = oldest->second.lock();
    handshakesByAge_.erase(oldest->first);
    pending.erase(oldest);
    if (pending.empty() && address != peer) handshakes_.erase(address);
    if (victim) victim->Abort();
  };
  auto& pending = handshakes_[peer];
  if (pending.size() >= std::max<std::size_t>(settings.MaxHandshakesPerAddress, 1)) dropOldest(pending, peer);
  if (handshakesByAge_.size() >= std::max<std::size_t>(settings.MaxHandshakes, 1)) {
    const std::string address = handshakesByAge_.begin()->second;
    dropOldest(handshakes_[address], address);
  }
  const std::uint64_t slot = ++handshakeSequence_;
  pending.emplace(slot, std::move(session));
  handshakesByAge_.emplace(slot, peer);
  handshakePeak_ = std::max(handshakePeak_, handshakesByAge_.size());
  return slot;
}

void THTTPSServerListeningThread::Core::EndHandshake(const std::string& peer, std::uint64_t slot) {
  auto it = handshakes_.find(peer);
  if (it == handshakes_.end()) return;
  it->second.erase(slot);
  handshakesByAge_.erase(slot);
  if (it->second.empty()) handshakes_.erase(it);
  // A burst of handshakes leaves the allocator holding their buffers: once they have all ended, the memory
  // goes back to the system instead of staying with the agent for good.
  if (handshakesByAge_.empty() && handshakePeak_ >= kTrimAfterHandshakes) {
    handshakePeak_ = 0;
    ::malloc_trim(0);
  }
}

void THTTPSServerListeningThread::Core::Decide(const std::shared_ptr<THTTPSServerThread>& session) {
  settings.loop->Post([self = shared_from_this(), session] {
    if (!self->settings.OnAccept) return session->Refuse();
    try {
      self->settings.OnAccept(session);
    } catch (const std::exception& e) {
      logger().Error("A connection from " + session->Origin() + " was dropped: " + e.what());
      session->Abort();
    }
  });
}

bool THTTPSServerListeningThread::Core::Bind(std::uint16_t port) {
  // SO_REUSEADDR only lets a restarted agent take its port back from connections in TIME_WAIT; on Linux it
  // never lets two sockets listen on one port, so a port held by another instance still fails here.
  std::vector<std::unique_ptr<tcp::acceptor>> bound;
  for (const net::ip::address& address : ListenAddresses(settings.ListenAddress)) {
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    error_code ec;
    const tcp::endpoint endpoint(address, bound.empty() ? port : bound.front()->local_endpoint().port());
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // The first address decides the port; a second loopback address (::1 on a system without IPv6) is
      // optional.
      if (bound.empty()) return false;
      logger().Warning("The local server does not listen on " + address.to_string() + ": " + ec.message());
      continue;
    }
    bound.push_back(std::move(acceptor));
  }
  acceptors_ = std::move(bound);
  return !acceptors_.empty();
}

void THTTPSServerListeningThread::Core::Start() {
  if (!settings.ServerCertificates) throw std::runtime_error("The server has no certificate");
  ssl = MakeServerContext(*settings.ServerCertificates);
  userName = settings.UserName.empty() ? GetCurrentUserName() : settings.UserName;
  spoolDirectory = settings.SpoolDirectory.empty() ? SpoolFile::DefaultDirectory() : settings.SpoolDirectory;
  // Spool files of a previous run that ended in a crash hold pages' uploads: they go now.
  SpoolFile::RemoveLeftovers(spoolDirectory);

  ReportStatus(ServerStatus::Waiting);
  if (!Bind(askedPort)) {
    ReportError("Failed to bind socket to the default port. Try binding to another one.");
    logger().Warning("Port " + std::to_string(askedPort) +
                     " is not available; a port chosen by the system is used.");
    if (!Bind(0)) {
      ReportError("Failed to bind socket to any port");
      logger().Error("Failed to bind socket to any port");
      return;
    }
  }
  error_code ec;
  const std::uint16_t bound = acceptors_.front()->local_endpoint(ec).port();
  boundPort = bound;
  // The instance on the asked port is the main instance and lists its own user first.
  if (bound == askedPort) instances.RegisterOwn(userName, askedPort);
  ReportStatus(ServerStatus::Running);

  RaiseOpenFileLimit();
  // OpenSSL writes the sockets with write(): a page that went away would raise SIGPIPE, whose default
  // action ends the process. The failed write is reported as an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  acceptRetry_.emplace(ioc);
  work_.emplace(ioc.get_executor());
  running_ = true;
  ioThread_ = std::thread([this] {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logger().Error(std::string("Local server: ") + e.what());
      }
    }
  });
  for (auto& acceptor : acceptors_)
    net::post(ioc, [self = shared_from_this(), a = acceptor.get()] { self->DoAccept(*a); });

  // A secondary instance announces itself to the main instance once.
  if (bound != askedPort)
    announcer_ = std::thread([self = shared_from_this(), bound] {
      AnnounceInstance(self->askedPort, self->userName, bound, self->settings.TrustedAuthorities,
                       self->cancelAnnouncement_);
    });
}

void THTTPSServerListeningThread::Core::DoAccept(tcp::acceptor& acceptor) {
  // Sessions need no strand: the one I/O thread runs all of them, and other threads reach a session only
  // by posting to it.
  acceptor.async_accept(ioc, [self = shared_from_this(), &acceptor](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly, when ending connections may have freed some.
      self->acceptRetry_->expires_after(std::chrono::milliseconds(100));
      self->acceptRetry_->async_wait([self, &acceptor](error_code ec) {
        if (!ec) self->DoAccept(acceptor);
      });
      return;
    }
    // Without it the second reply of a request waits for a delayed ACK (about 40 ms).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      StartWebSocketSession(self, std::move(socket));
    } catch (const std::exception& e) {
      logger().Error(std::string("A connection could not be set up: ") + e.what());
    }
    self->DoAccept(acceptor);
  });
}

void THTTPSServerListeningThread::Core::Terminate() {
  if (terminated_.exchange(true)) return;
  cancelAnnouncement_ = true;
  if (ioThread_.joinable()) {
    net::post(ioc, [self = shared_from_this()] {
      error_code ignored;
      for (auto& acceptor : self->acceptors_) acceptor->close(ignored);
      self->acceptRetry_->cancel();
      std::vector<std::shared_ptr<THTTPSServerThread>> live;
      {
        std::lock_guard lock(self->sessionsMutex_);
        for (const auto& [key, entry] : self->sessions_)
          if (auto session = entry.session.lock()) live.push_back(std::move(session));
      }
      for (const auto& session : live) session->Abort();
    });
    work_.reset();
    ioThread_.join();
  }
  running_ = false;
  {
    // From now on posts are dropped; what was posted before the gate closed still runs here, so that no
    // handler (and no session it holds) is left inside the I/O context.
    std::unique_lock lock(gateMutex_);
    gateOpen_ = false;
  }
  ioc.restart();
  ioc.run();
  if (announcer_.joinable()) announcer_.join();
}

THTTPSServerListeningThread::THTTPSServerListeningThread(std::uint16_t port)
    : port_(port), core_(std::make_shared<Core>(port)) {}

THTTPSServerListeningThread::~THTTPSServerListeningThread() { Terminate(); }

void THTTPSServerListeningThread::Configure(TListenerSettings settings) {
  core_->settings = std::move(settings);
}

void THTTPSServerListeningThread::Start() {
  if (!core_->settings.loop) throw std::runtime_error("The server has no main loop");
  core_->Start();
  boundPort_ = core_->boundPort.load();
}

void THTTPSServerListeningThread::Terminate() { core_->Terminate(); }

bool THTTPSServerListeningThread::Running() const { return core_->Running(); }

TInstanceRegistry& THTTPSServerListeningThread::Instances() { return core_->instances; }

std::size_t THTTPSServerListeningThread::ConnectionCount() const { return core_->SessionCount(); }

std::string THTTPSServerListeningThread::StatusText(ServerStatus status, std::uint16_t askedPort,
                                                    std::uint16_t boundPort) {
  switch (status) {
    case ServerStatus::Waiting:
      return "Waiting for port " + std::to_string(askedPort) + " to be ready...";
    case ServerStatus::Running:
      return "WebSocket server running on " + std::to_string(boundPort) + " (" + GetHostName() + ")";
    case ServerStatus::Receiving:
      return "Downloading data...";
  }
  return {};
}

}  // namespace velm
