// The listener's shared state, seen by the listener (Listener.cpp) and its WebSocket sessions
// (WebSocketSession.cpp). Private to src/server; Asio only, no Beast.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "certs/OpenSslTypes.h"
#include "server/ServerThread.h"

namespace velm {

class THTTPSServerListeningThread::Core : public std::enable_shared_from_this<Core> {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  explicit Core(std::uint16_t askedPort) : askedPort(askedPort) {}

  TListenerSettings settings;
  const std::uint16_t askedPort;
  std::atomic<std::uint16_t> boundPort{0};
  TInstanceRegistry instances;
  std::filesystem::path spoolDirectory;
  std::string userName;
  SslCtxPtr ssl;

  // Serves every socket of the server; run by ioThread_.
  boost::asio::io_context ioc{1};

  void Start();
  void Terminate();
  bool Running() const { return running_.load(); }

  // Posts fn to executor unless the server has stopped for good (then fn is dropped). Any thread.
  template <class Executor, class Fn>
  void Post(const Executor& executor, Fn&& fn) {
    std::shared_lock lock(gateMutex_);
    if (gateOpen_) boost::asio::post(executor, std::forward<Fn>(fn));
  }

  // Any thread; must not block.
  void ReportStatus(ServerStatus status);
  void ReportError(const std::string& text);

  // Adds a session under its peer address; false (nothing added) when that address already holds
  // settings.MaxConnectionsPerAddress connections. Loopback is one address for every page of this machine
  // (the load benchmark opens 10,000 connections from it), so that cap is generous; it stops one network
  // peer (ListenAddress) from taking every descriptor. Any thread.
  bool Register(THTTPSServerThread& session, std::weak_ptr<THTTPSServerThread> weak, const std::string& peer);
  // Idempotent; any thread (a session's destructor runs wherever its last holder lets it go).
  void Unregister(THTTPSServerThread& session);
  std::size_t SessionCount() const;

  // Handshakes in progress per address, on the I/O thread only. BeginHandshake drops the oldest handshake
  // of the address when it holds settings.MaxHandshakesPerAddress, so that stalled handshakes never keep a
  // new client of the same address waiting; EndHandshake is idempotent.
  std::uint64_t BeginHandshake(const std::string& peer, std::weak_ptr<THTTPSServerThread> session);
  void EndHandshake(const std::string& peer, std::uint64_t slot);

  // Runs the acceptance handler on the main loop.
  void Decide(const std::shared_ptr<THTTPSServerThread>& session);

 private:
  void DoAccept(tcp::acceptor& acceptor);
  bool Bind(std::uint16_t port);

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::optional<boost::asio::steady_timer> acceptRetry_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // the I/O thread: runs ioc until Terminate
  std::thread ioThread_;
  // the announcement to the main instance; blocks in the HTTP client for at most its time-outs
  std::thread announcer_;
  std::atomic<bool> cancelAnnouncement_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> terminated_{false};

  // guards gateOpen_: posts take it shared, Terminate exclusively when it closes the gate
  std::shared_mutex gateMutex_;
  bool gateOpen_ = true;

  // guards sessions_ and perAddress_ (accepting adds, ending sessions remove, Terminate reads)
  mutable std::mutex sessionsMutex_;
  struct Entry {
    std::weak_ptr<THTTPSServerThread> session;
    std::string peer;
  };
  std::unordered_map<const THTTPSServerThread*, Entry> sessions_;
  std::unordered_map<std::string, std::size_t> perAddress_;

  // the handshakes in progress per address, oldest (lowest slot) first; I/O thread only, so no lock
  std::unordered_map<std::string, std::map<std::uint64_t, std::weak_ptr<THTTPSServerThread>>> handshakes_;
  // the same handshakes by age across all addresses (slot -> address), for the bound on all of them; and
  // the most there were since they last all ended (a burst's memory is given back when they have)
  std::map<std::uint64_t, std::string> handshakesByAge_;
  std::size_t handshakePeak_ = 0;
  std::uint64_t handshakeSequence_ = 0;

  // guards lastStatus_ and keeps status reports in order on their way to the desktop
  std::mutex statusMutex_;
  std::optional<ServerStatus> lastStatus_;
};

// Starts a WebSocket session on an accepted socket (WebSocketSession.cpp). I/O thread.
void StartWebSocketSession(std::shared_ptr<THTTPSServerListeningThread::Core> core,
                           boost::asio::ip::tcp::socket socket);

}  // namespace velm
