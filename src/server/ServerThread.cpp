// The listener and the WebSocket sessions. This is the only translation unit that includes Beast.
#include "server/ServerThread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <csignal>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "certs/CertificateStore.h"
#include "certs/OpenSslTypes.h"
#include "common/HarUtils.h"
#include "common/SpoolFile.h"
#include "net/HarHTTP.h"
#include "runtime/EventLog.h"
#include "runtime/MainLoop.h"
#include "server/FdTlsStream.h"

namespace velm {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using server::FdTlsStream;
using error_code = boost::system::error_code;

// Request line and headers of the upgrade request.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Text messages are held in memory until complete; binary messages go to a spool file whatever their size.
constexpr std::size_t kTextMessageLimit = 64 * 1024 * 1024;
// A text message's collected pieces are kept for the next message up to this capacity.
constexpr std::size_t kKeptText = 4096;
// Read buffer of an idle session, and of a session inside a message.
constexpr std::size_t kIdleReadSize = 256;
constexpr std::size_t kMessageReadSize = 256 * 1024;
constexpr std::string_view kAnnouncement = "/setVELMInstance?";
// WebSocket opcodes of the data frames that the session writes itself.
constexpr unsigned char kTextOpcode = 0x1;
constexpr unsigned char kBinaryOpcode = 0x2;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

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

// The request target as the acceptance handler sees it: as received when it begins with "/", else the
// directory part of the target read as a URL.
std::string RequestPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  return ParseUri(target, "http").Path;
}

// The value of the first header named exactly "Origin" (letter case included), without surrounding spaces.
template <class Fields>
std::string FindOrigin(const Fields& fields) {
  for (const auto& field : fields)
    if (field.name_string() == "Origin") return Trim(field.value());
  return {};
}

bool QuietError(const error_code& ec) {
  return ec == net::error::operation_aborted || ec == websocket::error::closed || ec == net::error::eof ||
         ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::bad_descriptor;
}

void RaiseOpenFileLimit() {
  // Every page holds a descriptor: use all that the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Session;

}  // namespace

// State shared by the listener and its sessions. Sessions keep it alive, so the I/O context outlives every
// session that another thread may still call.
class THTTPSServerListeningThread::Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::uint16_t askedPort) : askedPort(askedPort) {}

  TListenerSettings settings;
  const std::uint16_t askedPort;
  std::atomic<std::uint16_t> boundPort{0};
  TInstanceRegistry instances;
  std::filesystem::path spoolDirectory;
  std::string userName;
  SslCtxPtr ssl;

  // Serves every socket of the server; run by ioThread.
  net::io_context ioc{1};

  void Start();
  void Terminate();
  bool Running() const { return running_.load(); }

  // Posts fn to executor unless the server has stopped for good (then fn is dropped). Any thread.
  template <class Executor, class Fn>
  void Post(const Executor& executor, Fn&& fn) {
    std::shared_lock lock(gateMutex_);
    if (gateOpen_) net::post(executor, std::forward<Fn>(fn));
  }

  void ReportStatus(ServerStatus status);
  void ReportError(const std::string& text);

  void Register(const std::shared_ptr<Session>& session);
  void Unregister(Session& session);
  std::size_t SessionCount() const;

  // Runs the acceptance handler on the main loop.
  void Decide(const std::shared_ptr<Session>& session);

 private:
  void DoAccept();
  void Announce(std::uint16_t bound);

  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> acceptRetry_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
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

  // guards sessions_ and each session's registration (accepting adds, ending sessions remove, Terminate
  // reads)
  mutable std::mutex sessionsMutex_;
  std::list<std::weak_ptr<Session>> sessions_;

  // guards lastStatus_ and keeps status reports in order on their way to the desktop
  std::mutex statusMutex_;
  std::optional<ServerStatus> lastStatus_;
};

namespace {

class Session final : public THTTPSServerThread, public std::enable_shared_from_this<Session> {
 public:
  using Core = THTTPSServerListeningThread::Core;

  Session(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)),
        peer_(RemoteEndpoint(socket)),
        ws_(std::move(socket), core_->ssl.get()),
        deadline_(ws_.get_executor()) {}
  ~Session() override { core_->Unregister(*this); }

  auto get_executor() { return ws_.get_executor(); }

  // Position in the listener's list, guarded by the listener's sessions lock.
  std::list<std::weak_ptr<Session>>::iterator registration;
  bool registered = false;

  // Runs on the I/O thread.
  void Start() {
    deadline_.expires_after(core_->settings.HandshakeTimeout);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->state_ == State::Handshake) self->Finish();
    });
    ws_.next_layer().async_handshake(
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnTls(ec); });
  }

  // Connection and THTTPSServerThread: callable from any thread; the work happens on the I/O thread.
  void SendText(std::string_view text) override { Enqueue(kTextOpcode, text.data(), text.size()); }
  void SendBinary(std::span<const std::uint8_t> bytes) override {
    Enqueue(kBinaryOpcode, bytes.data(), bytes.size());
  }
  const std::string& Origin() const override { return origin_; }
  const std::string& Path() const override { return path_; }

  void Accept(std::shared_ptr<SubscriberManager> dispatcher) override {
    core_->Post(ws_.get_executor(),
                [self = shared_from_this(), dispatcher = std::move(dispatcher)]() mutable {
                  if (self->state_ != State::Deciding) {
                    // Ended while the decision was made: the dispatcher never gets a message.
                    if (dispatcher)
                      self->core_->settings.loop->Post([dispatcher] { dispatcher->Shutdown(); });
                    return;
                  }
                  self->dispatcher_ = std::move(dispatcher);
                  self->state_ = State::Open;
                  self->DoRead();
                });
  }

  void Refuse() override {
    // Messages sent from here on are dropped; those queued before still precede the close frame.
    CloseOutbox(false);
    core_->Post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::Deciding && self->state_ != State::Open) return;
      self->state_ = State::Closing;
      self->closeCode_ = 403;
      // What was queued before goes out first: the close frame follows it in the stream's output.
      self->Pump();
      self->StartClose();
    });
  }

  void Abort() override {
    core_->Post(ws_.get_executor(), [self = shared_from_this()] { self->Finish(); });
  }

 private:
  enum class State { Handshake, Deciding, Open, Closing, Ended };

  // The upgrade request, freed as soon as the WebSocket is established.
  struct Handshake {
    beast::flat_buffer buffer{kHeaderLimit * 2};
    http::request_parser<http::empty_body> parser;
  };

  static tcp::endpoint RemoteEndpoint(const tcp::socket& socket) {
    error_code ec;
    tcp::endpoint endpoint = socket.remote_endpoint(ec);
    return ec ? tcp::endpoint() : endpoint;
  }

  void OnTls(error_code ec) {
    if (state_ == State::Ended) return;
    if (ec) {
      if (ec.category() == net::error::get_ssl_category())
        core_->ReportError("[ERROR] SSL Error. Code: " + std::to_string(ERR_GET_REASON(ec.value())) +
                           ", IsFatal: true, Remote: " + (FdTlsStream::IsPeerAlert(ec) ? "true" : "false"));
      return Finish();
    }
    handshake_ = std::make_unique<Handshake>();
    handshake_->parser.header_limit(kHeaderLimit);
    http::async_read_header(ws_.next_layer(), handshake_->buffer, handshake_->parser,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  void OnRequest(error_code ec) {
    if (state_ == State::Ended) return;
    // Malformed or oversized headers, a peer that went away: nothing to answer.
    if (ec) return Finish();
    const auto& request = handshake_->parser.get();
    path_ = RequestPath(request.target());
    origin_ = FindOrigin(request);

    if (const std::size_t at = path_.find(kAnnouncement); at != std::string::npos) {
      if (!RegisterAnnouncement(std::string_view(path_).substr(at + kAnnouncement.size()))) return Finish();
    }
    // Requests without an Origin (the announcement among them) and plain requests get no HTTP response.
    if (origin_.empty() || !websocket::is_upgrade(request)) return CloseGracefully();

    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Binary messages are streamed to a file piece by piece: no size limit here (Beast applies its limit
    // to every piece read); text messages are limited by the session itself.
    ws_.read_message_max(0);
    // Each message goes out as one frame: Beast would otherwise split anything above 4 KiB into 4 KiB
    // frames, each with its own header and TLS record.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) { self->OnUpgrade(ec); });
  }

  // The announcement of another user's instance: "user=<name>&port=<number>" (the names of the two
  // parameters are not checked). Only instances on this machine may register; a malformed query
  // registers nothing and ends the connection (returns false).
  bool RegisterAnnouncement(std::string_view query) {
    if (!peer_.address().is_loopback()) {
      logger().Warning("An instance announcement from " + peer_.address().to_string() +
                       " was ignored: only instances on this machine may register.");
      return true;
    }
    const std::size_t amp = query.find('&');
    if (amp == std::string_view::npos) return false;
    const std::string_view first = query.substr(0, amp);
    std::string_view second = query.substr(amp + 1);
    second = second.substr(0, second.find('&'));
    const std::string user(first.size() > 5 ? first.substr(5) : std::string_view());
    const std::string_view portText = second.size() > 5 ? second.substr(5) : std::string_view();
    std::int32_t port = 0;
    auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || err != std::errc() || end != portText.data() + portText.size()) return false;
    core_->instances.RegisterInstance(user, port);
    return true;
  }

  void OnUpgrade(error_code ec) {
    deadline_.cancel();
    handshake_.reset();
    if (state_ == State::Ended) return;
    if (ec) return Finish();
    state_ = State::Deciding;
    Pump();
    core_->Decide(shared_from_this());
  }

  // Reading: an idle session waits with a small buffer; inside a message it reads large pieces.
  void DoRead() {
    std::uint8_t* buffer = piece_ ? piece_.get() : idle_;
    const std::size_t size = piece_ ? kMessageReadSize : kIdleReadSize;
    ws_.async_read_some(
        net::buffer(buffer, size),
        [self = shared_from_this(), buffer](error_code ec, std::size_t n) { self->OnRead(ec, buffer, n); });
  }

  void OnRead(error_code ec, const std::uint8_t* data, std::size_t n) {
    if (state_ == State::Ended) return;
    if (ec) return Fail(ec);
    const bool last = ws_.is_message_done();
    try {
      if (ws_.got_binary()) {
        OnBinaryPiece(data, n, last);
      } else if (!OnTextPiece(data, n, last)) {
        return;
      }
    } catch (const std::exception& e) {
      // The spool file could not be written (disk full): this message is lost, so the page is told.
      logger().Error("A message from " + origin_ + " could not be received: " + e.what());
      spool_.Reset();
      return CloseWith(websocket::close_code::internal_error);
    }
    if (last)
      piece_.reset();
    else if (!piece_)
      piece_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMessageReadSize);
    // The replies of a message that the main loop handled right here leave before the next read starts.
    if (last) Pump();
    if (state_ == State::Open) DoRead();
  }

  // Returns false when the message is refused (too large).
  bool OnTextPiece(const std::uint8_t* data, std::size_t n, bool last) {
    if (text_.size() + n > kTextMessageLimit) {
      logger().Warning("A text message from " + origin_ + " exceeded " + std::to_string(kTextMessageLimit) +
                       " bytes; the connection is closed.");
      text_ = {};
      CloseWith(websocket::close_code::too_big);
      return false;
    }
    // A message that arrives in one piece is handed over from the read buffer; only pieces are collected.
    std::string_view text(reinterpret_cast<const char*>(data), n);
    if (!last || !text_.empty()) {
      text_.append(text);
      text = text_;
    }
    if (!last) return true;
    // Empty texts are not delivered.
    if (!text.empty() && dispatcher_) {
      MainLoop& loop = *core_->settings.loop;
      auto d = dispatcher_;
      if (!loop.TryRunHere([&] { Deliver(weak_from_this(), [&] { d->HandleText(text); }); })) {
        loop.Post([weak = weak_from_this(), d = std::move(d), owned = std::string(text)] {
          Deliver(weak, [&] { d->HandleText(owned); });
        });
      }
    }
    text_.clear();
    if (text_.capacity() > kKeptText) text_.shrink_to_fit();
    return true;
  }

  void OnBinaryPiece(const std::uint8_t* data, std::size_t n, bool last) {
    if (!receiving_) {
      receiving_ = true;
      core_->ReportStatus(ServerStatus::Receiving);
    }
    if (n > 0) {
      if (!spool_.IsOpen()) spool_ = SpoolFile::Create(core_->spoolDirectory);
      spool_.Append(data, n);
    }
    if (!last) return;
    receiving_ = false;
    SpoolFile message = std::move(spool_);
    // An empty message is not delivered; the next message starts a new file.
    if (message.IsOpen() && message.Size() > 0 && dispatcher_) {
      core_->settings.loop->Dispatch(
          [weak = weak_from_this(), d = dispatcher_, message = std::move(message)]() mutable {
            Deliver(weak, [&] { d->HandleBinary(std::move(message)); });
          });
    }
    core_->ReportStatus(ServerStatus::Running);
  }

  // On the main loop: an error that escapes the dispatcher ends this connection only.
  template <class Fn>
  static void Deliver(const std::weak_ptr<Session>& weak, Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      auto self = weak.lock();
      logger().Error("A message from " + (self ? self->origin_ : std::string("a closed connection")) +
                     " could not be handled: " + e.what());
      if (self) self->Abort();
    }
  }

  // Sending. Any thread frames the message into the outbox; the I/O thread moves the outbox into the TLS
  // stream's output in one piece and flushes it, so that the messages queued in one turn (a reply and its end
  // marker) leave in one record and one system call. Frames are written here rather than by Beast: a server
  // frame is a 2-10 byte header and the unmasked payload, and each message is one frame.
  void Enqueue(unsigned char op, const void* data, std::size_t size) {
    bool schedule = false;
    {
      std::lock_guard lock(outboxLock_);
      if (outboxClosed_) return;
      AppendFrame(outbox_, op, data, size);
      schedule = !pumpScheduled_;
      pumpScheduled_ = true;
    }
    if (schedule) core_->Post(ws_.get_executor(), [self = shared_from_this()] { self->Pump(); });
  }

  static void AppendFrame(std::vector<unsigned char>& out, unsigned char op, const void* data,
                          std::size_t size) {
    unsigned char header[10];
    std::size_t headerSize = 2;
    header[0] = static_cast<unsigned char>(0x80 | op);  // FIN: the whole message in one frame
    if (size < 126) {
      header[1] = static_cast<unsigned char>(size);
    } else if (size <= 0xFFFF) {
      header[1] = 126;
      header[2] = static_cast<unsigned char>(size >> 8);
      header[3] = static_cast<unsigned char>(size);
      headerSize = 4;
    } else {
      header[1] = 127;
      for (int i = 0; i < 8; ++i)
        header[2 + i] = static_cast<unsigned char>(std::uint64_t(size) >> (56 - 8 * i));
      headerSize = 10;
    }
    out.insert(out.end(), header, header + headerSize);
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), bytes, bytes + size);
  }

  // On the I/O thread: hands the outbox to the stream and starts a flush unless one is under way (it writes
  // these bytes too). Before the WebSocket is open (the greeting is queued while the site is decided) the
  // bytes wait in the outbox.
  void Pump() {
    {
      std::lock_guard lock(outboxLock_);
      pumpScheduled_ = false;
      if (state_ == State::Ended || state_ == State::Handshake || outbox_.empty()) return;
      ws_.next_layer().Send(outbox_);
    }
    auto& stream = ws_.next_layer();
    if (stream.Flushing()) return;
    // Written at once; only what a full socket leaves over waits for it.
    const error_code ec = stream.FlushNow();
    if (ec == net::error::would_block) {
      stream.async_flush([self = shared_from_this()](error_code ec) {
        if (ec && self->state_ != State::Ended) self->Fail(ec);
      });
    } else if (ec) {
      Fail(ec);
    }
  }

  // Nothing more is queued after the close frame (or after the end).
  void CloseOutbox(bool dropQueued) {
    std::lock_guard lock(outboxLock_);
    outboxClosed_ = true;
    if (dropQueued) outbox_ = {};
  }

  void CloseWith(websocket::close_code code) {
    state_ = State::Closing;
    closeCode_ = static_cast<std::uint16_t>(code);
    CloseOutbox(true);
    StartClose();
  }

  // The closing handshake. Beast sends the code as given (403 included); when the browser echoes a 403,
  // Beast reports "bad close code" although the close was clean, so every outcome counts as closed. The
  // suggested time-outs end a close that the peer never answers.
  void StartClose() {
    if (closeStarted_) return;
    closeStarted_ = true;
    CloseOutbox(false);
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(closeCode_)),
                    [self = shared_from_this()](error_code) { self->Finish(); });
  }

  // Ends a connection that never became a WebSocket: TLS close_notify, then the TCP close.
  void CloseGracefully() {
    state_ = State::Closing;
    ws_.next_layer().async_shutdown([self = shared_from_this()](error_code, std::size_t) { self->Finish(); });
  }

  void Fail(const error_code& ec) {
    if (!QuietError(ec))
      core_->ReportError("Connection from " + peer_.address().to_string() + ": " + ec.message());
    Finish();
  }

  // The end of the connection, whatever the reason; idempotent. Releases the dispatcher (on the main loop,
  // after the messages already handed to it) and a half-received binary message.
  void Finish() {
    if (state_ == State::Ended) return;
    state_ = State::Ended;
    deadline_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    // The request parser, the read buffer and the queued messages stay until the session goes: an
    // operation that is still pending on them completes (with an error) after this point.
    text_ = {};
    spool_.Reset();
    CloseOutbox(true);
    if (receiving_) {
      receiving_ = false;
      core_->ReportStatus(ServerStatus::Running);
    }
    if (dispatcher_) {
      core_->settings.loop->Post([d = std::move(dispatcher_)] {
        try {
          d->Shutdown();
        } catch (const std::exception& e) {
          logger().Error(std::string("Releasing a connection failed: ") + e.what());
        }
      });
    }
    core_->Unregister(*this);
  }

  std::shared_ptr<Core> core_;
  const tcp::endpoint peer_;
  websocket::stream<FdTlsStream> ws_;
  // limits the TLS handshake and the request headers
  net::steady_timer deadline_;
  std::unique_ptr<Handshake> handshake_;
  State state_ = State::Handshake;
  std::string path_;
  std::string origin_;
  std::shared_ptr<SubscriberManager> dispatcher_;

  std::uint8_t idle_[kIdleReadSize];
  std::unique_ptr<std::uint8_t[]> piece_;
  std::string text_;
  SpoolFile spool_;
  bool receiving_ = false;

  // guards outbox_, pumpScheduled_ and outboxClosed_: senders on any thread append, the I/O thread takes
  std::mutex outboxLock_;
  std::vector<unsigned char> outbox_;
  bool pumpScheduled_ = false;
  bool outboxClosed_ = false;
  bool closeStarted_ = false;
  std::uint16_t closeCode_ = 1000;
};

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

void THTTPSServerListeningThread::Core::Register(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessionsMutex_);
  sessions_.push_front(session);
  session->registration = sessions_.begin();
  session->registered = true;
}

void THTTPSServerListeningThread::Core::Unregister(Session& session) {
  std::lock_guard lock(sessionsMutex_);
  if (!session.registered) return;
  sessions_.erase(session.registration);
  session.registered = false;
}

std::size_t THTTPSServerListeningThread::Core::SessionCount() const {
  std::lock_guard lock(sessionsMutex_);
  return sessions_.size();
}

void THTTPSServerListeningThread::Core::Decide(const std::shared_ptr<Session>& session) {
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

void THTTPSServerListeningThread::Core::Start() {
  if (!settings.ServerCertificates) throw std::runtime_error("The server has no certificate");
  ssl = MakeServerContext(*settings.ServerCertificates);
  userName = settings.UserName.empty() ? GetCurrentUserName() : settings.UserName;
  spoolDirectory = settings.SpoolDirectory.empty() ? SpoolFile::DefaultDirectory() : settings.SpoolDirectory;

  ReportStatus(ServerStatus::Waiting);
  // SO_REUSEADDR only lets a restarted agent take its port back from connections in TIME_WAIT; on Linux it
  // never lets two sockets listen on one port, so a port held by another instance still fails here.
  tcp::acceptor acceptor(ioc);
  auto bind = [&](std::uint16_t port) {
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), port), ec);
    return !ec;
  };
  if (!bind(askedPort)) {
    ReportError("Failed to bind socket to the default port. Try binding to another one.");
    logger().Warning("Port " + std::to_string(askedPort) +
                     " is not available; a port chosen by the system is used.");
    if (!bind(0)) {
      ReportError("Failed to bind socket to any port");
      logger().Error("Failed to bind socket to any port");
      return;
    }
  }
  error_code ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ReportError("Failed to bind socket to the port");
    logger().Error("Failed to bind socket to the port");
    return;
  }
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  boundPort = bound;
  // The instance on the asked port is the main instance and lists its own user first.
  if (bound == askedPort) instances.RegisterInstance(userName, askedPort);
  ReportStatus(ServerStatus::Running);

  RaiseOpenFileLimit();
  // OpenSSL writes the sockets with write(): a page that went away would raise SIGPIPE, whose default
  // action ends the process. The failed write is reported as an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  acceptor_.emplace(std::move(acceptor));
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
  net::post(ioc, [self = shared_from_this()] { self->DoAccept(); });

  // A secondary instance announces itself to the main instance once.
  if (bound != askedPort)
    announcer_ = std::thread([self = shared_from_this(), bound] { self->Announce(bound); });
}

void THTTPSServerListeningThread::Core::DoAccept() {
  // Sessions need no strand: the one I/O thread runs all of them, and other threads reach a session only
  // by posting to it.
  acceptor_->async_accept(ioc, [self = shared_from_this()](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor_->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly, when ending connections may have freed some.
      self->acceptRetry_->expires_after(std::chrono::milliseconds(100));
      self->acceptRetry_->async_wait([self](error_code ec) {
        if (!ec) self->DoAccept();
      });
      return;
    }
    // Without it the second reply of a request waits for a delayed ACK (about 40 ms).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      auto session = std::make_shared<Session>(self, std::move(socket));
      self->Register(session);
      net::post(session->get_executor(), [session] { session->Start(); });
    } catch (const std::exception& e) {
      logger().Error(std::string("A connection could not be set up: ") + e.what());
    }
    self->DoAccept();
  });
}

void THTTPSServerListeningThread::Core::Announce(std::uint16_t bound) {
  HTTPClient client;
  client.TrustedAuthorities = settings.TrustedAuthorities;
  client.Cancel = &cancelAnnouncement_;
  std::ostringstream ignored;
  try {
    client.Get("https://localhost:" + std::to_string(askedPort) + "/setVELMInstance",
               "?user=" + userName + "&port=" + std::to_string(bound), ignored);
  } catch (const std::exception&) {
    // The main instance closes the announcement without an answer, and may be absent: either way this
    // instance keeps serving on its own port, and the announcement is not repeated.
  }
}

void THTTPSServerListeningThread::Core::Terminate() {
  if (terminated_.exchange(true)) return;
  cancelAnnouncement_ = true;
  if (ioThread_.joinable()) {
    net::post(ioc, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_->close(ignored);
      self->acceptRetry_->cancel();
      std::vector<std::shared_ptr<Session>> live;
      {
        std::lock_guard lock(self->sessionsMutex_);
        for (const auto& weak : self->sessions_)
          if (auto session = weak.lock()) live.push_back(std::move(session));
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
