// The WebSocket session of one accepted socket. This is the only translation unit that includes Beast
// (slow to compile). The session goes through its phases in order, each a block of its own below:
//   handshake  TLS, then the upgrade request's headers (one deadline for both)
//   upgrade    the request is read: an announcement, a plain request, or the WebSocket accept
//   open       the site is decided on the main loop, then messages are read, reassembled (text) or spooled
//              (binary) and handed to the dispatcher; replies go out through the outbox
//   closing    the closing handshake, a graceful TLS end, or the immediate end (Finish)
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/HarUtils.h"
#include "common/SpoolFile.h"
#include "common/Uri.h"
#include "runtime/EventLog.h"
#include "runtime/MainLoop.h"
#include "server/FdTlsStream.h"
#include "server/InstanceAnnouncement.h"
#include "server/ListenerCore.h"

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
// Text messages are held in memory until complete, up to this size.
constexpr std::size_t kTextMessageLimit = 64 * 1024 * 1024;
// Binary messages are spooled to a file as they arrive, up to this size: the largest payload the binary
// envelope can carry (its 32-bit length) with the envelope's own bytes. Larger ones, and frames whose
// length has the top bit set, are refused with 1009 before anything is spooled.
constexpr std::uint64_t kBinaryMessageLimit = (std::uint64_t(1) << 32) + 64 * 1024;
// A connection without a dispatcher (a refused page, "getInstances", "getClientAppInfo") has nobody to
// read its messages: they are read and dropped without spooling, and one larger than this is refused with
// 1009.
constexpr std::size_t kUndispatchedMessageLimit = 64 * 1024;
// A text message's collected pieces are kept for the next message up to this capacity.
constexpr std::size_t kKeptText = 4096;
// Read buffer of an idle session, and of a session inside a message.
constexpr std::size_t kIdleReadSize = 256;
constexpr std::size_t kMessageReadSize = 256 * 1024;
// The outbox bound. A page that does not read its replies fills the socket, and its unsent replies wait in
// the session. From kPauseReadingAt unsent bytes the session stops reading the page's messages (so it asks
// for no more replies) until everything is written; past kOutboxLimit bytes beyond the largest single
// message waiting (so one large reply, with its end marker, always fits whatever its size) the connection
// is closed with 1008 and the reason kOverflowReason, and the waiting replies are dropped.
constexpr std::size_t kPauseReadingAt = 4 * 1024 * 1024;
constexpr std::size_t kOutboxLimit = 64 * 1024 * 1024;
constexpr const char* kOverflowReason = "Too many unsent replies: the page does not read its messages";
// How long a closing handshake may wait for a peer that no longer reads.
constexpr std::chrono::seconds kCloseGrace{5};
// WebSocket opcodes of the data frames that the session writes itself.
constexpr unsigned char kTextOpcode = 0x1;
constexpr unsigned char kBinaryOpcode = 0x2;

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

// The ordinary ends of a connection: the page went away or closed, or the session ended it.
bool QuietError(const error_code& ec) {
  return ec == net::error::operation_aborted || ec == websocket::error::closed || ec == net::error::eof ||
         ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::bad_descriptor;
}

tcp::endpoint Endpoint(const tcp::socket& socket, bool remote) {
  error_code ec;
  tcp::endpoint endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  return ec ? tcp::endpoint() : endpoint;
}

class Session final : public THTTPSServerThread, public std::enable_shared_from_this<Session> {
 public:
  using Core = THTTPSServerListeningThread::Core;

  Session(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)),
        peer_(Endpoint(socket, true)),
        local_(Endpoint(socket, false)),
        peerAddress_(peer_.address().to_string()),
        ws_(std::move(socket), core_->ssl.get()),
        deadline_(ws_.get_executor()) {}
  ~Session() override { core_->Unregister(*this); }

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
                  self->Open(std::move(dispatcher));
                });
  }

  void Refuse() override {
    // Messages sent from here on are dropped; those queued before still precede the close frame.
    CloseOutbox(false);
    core_->Post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::Deciding && self->state_ != State::Open) return;
      // What was queued before goes out first: the close frame follows it in the stream's output.
      self->Pump();
      // Waiting for the page's echo, the close reads what the page sends: a refused page's large message
      // ends the connection at its header instead of being read to its end, and a page that keeps sending
      // small ones is cut off after the grace.
      self->ws_.read_message_max(kUndispatchedMessageLimit);
      self->Close(websocket::close_reason(std::uint16_t(403)), false);
      self->deadline_.expires_after(kCloseGrace);
      self->deadline_.async_wait([weak = self->weak_from_this()](error_code ec) {
        if (auto session = weak.lock(); session && !ec) session->Finish();
      });
    });
  }

  void Abort() override {
    core_->Post(ws_.get_executor(), [self = shared_from_this()] { self->Finish(); });
  }

  // ==== Handshake: TLS, then the request headers, within the handshake time-out. I/O thread. ==========

  void Start() {
    handshakeSlot_ = core_->BeginHandshake(peerAddress_, weak_from_this());
    deadline_.expires_after(core_->settings.HandshakeTimeout);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->state_ == State::Handshake) self->Finish();
    });
    ws_.next_layer().async_handshake(
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnTls(ec); });
  }

 private:
  enum class State { Handshake, Deciding, Open, Closing, Ended };

  // The upgrade request, freed as soon as the WebSocket is established.
  struct UpgradeRequest {
    beast::flat_buffer buffer{kHeaderLimit * 2};
    http::request_parser<http::empty_body> parser;
  };

  void OnTls(error_code ec) {
    if (state_ == State::Ended) return;
    if (ec) return Fail(ec, "TLS handshake");
    request_ = std::make_unique<UpgradeRequest>();
    request_->parser.header_limit(kHeaderLimit);
    http::async_read_header(ws_.next_layer(), request_->buffer, request_->parser,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  // ==== Upgrade: an announcement, a plain request, or the WebSocket accept. I/O thread. ===============

  void OnRequest(error_code ec) {
    if (state_ == State::Ended) return;
    // Malformed or oversized headers, a peer that went away: nothing to answer.
    if (ec) return Finish();
    const auto& request = request_->parser.get();
    path_ = RequestPath(request.target());
    origin_ = FindOrigin(request);

    // Requests without an Origin (announcements among them) and plain requests get no HTTP response. A
    // request with an Origin comes from a browser on a page's behalf, and is never an announcement.
    if (origin_.empty()) {
      if (const std::size_t at = path_.find(kAnnouncementMarker); at != std::string::npos) {
        const auto query = std::string_view(path_).substr(at + kAnnouncementMarker.size());
        if (HandleAnnouncement(query, peer_, local_, core_->instances) == AnnouncementResult::Malformed)
          return Finish();
      }
      return CloseGracefully();
    }
    if (!websocket::is_upgrade(request)) return CloseGracefully();

    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Binary messages are streamed to a file piece by piece up to their own limit; text messages are
    // limited by the session itself.
    ws_.read_message_max(kBinaryMessageLimit);
    // Each message goes out as one frame: Beast would otherwise split anything above 4 KiB into 4 KiB
    // frames, each with its own header and TLS record.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](error_code ec) { self->OnUpgrade(ec); });
  }

  void OnUpgrade(error_code ec) {
    EndHandshake();
    request_.reset();
    if (state_ == State::Ended) return;
    if (ec) return Fail(ec, "WebSocket upgrade");
    state_ = State::Deciding;
    Pump();
    core_->Decide(shared_from_this());
  }

  void EndHandshake() {
    deadline_.cancel();
    if (handshakeSlot_) core_->EndHandshake(peerAddress_, std::exchange(handshakeSlot_, 0));
  }

  // ==== Open: the decision, then reading and delivering messages. I/O thread. ========================

  void Open(std::shared_ptr<SubscriberManager> dispatcher) {
    if (state_ != State::Deciding) {
      // Ended while the decision was made: the dispatcher never gets a message.
      if (dispatcher) core_->settings.loop->Post([dispatcher] { dispatcher->Shutdown(); });
      return;
    }
    dispatcher_ = std::move(dispatcher);
    if (!dispatcher_) ws_.read_message_max(kUndispatchedMessageLimit);
    state_ = State::Open;
    DoRead();
  }

  // An idle session waits with a small buffer; inside a message it reads large pieces. A session whose
  // page does not read its replies pauses here until they are written (ResumeReading).
  void DoRead() {
    if (ws_.next_layer().Unwritten() >= kPauseReadingAt) {
      readPaused_ = true;
      return;
    }
    std::uint8_t* buffer = piece_ ? piece_.get() : idle_;
    const std::size_t size = piece_ ? kMessageReadSize : kIdleReadSize;
    ws_.async_read_some(
        net::buffer(buffer, size),
        [self = shared_from_this(), buffer](error_code ec, std::size_t n) { self->OnRead(ec, buffer, n); });
  }

  void ResumeReading() {
    if (!readPaused_ || state_ != State::Open) return;
    readPaused_ = false;
    DoRead();
  }

  void OnRead(error_code ec, const std::uint8_t* data, std::size_t n) {
    if (state_ == State::Ended) return;
    if (ec) return Fail(ec, "reading");
    const bool last = ws_.is_message_done();
    try {
      if (ws_.got_binary()) {
        OnBinaryPiece(data, n, last);
      } else if (!OnTextPiece(data, n, last)) {
        return;
      }
    } catch (const std::exception& e) {
      // The spool file could not be created or written (disk full, or the free space floor reached): this
      // message is lost, so the page is told. Only the floor's text goes into the close reason; the other
      // failures name the user's paths, which are no business of the page's.
      logger().Error("A message from " + origin_ + " could not be received: " + e.what());
      spool_.Reset();
      const bool forPage = dynamic_cast<const SpoolSpaceError*>(&e) != nullptr;
      return Close(websocket::close_reason(websocket::close_code::internal_error, forPage ? e.what() : ""));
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
    if (!dispatcher_) return true;  // nobody reads it: dropped piece by piece
    if (text_.size() + n > kTextMessageLimit) {
      logger().Warning("A text message from " + origin_ + " exceeded " + std::to_string(kTextMessageLimit) +
                       " bytes; the connection is closed.");
      text_ = {};
      Close(websocket::close_reason(websocket::close_code::too_big));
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
    if (!text.empty()) {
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
    if (!dispatcher_) return;  // nobody reads it: dropped without spooling
    if (!receiving_) {
      receiving_ = true;
      core_->ReportStatus(ServerStatus::Receiving);
    }
    if (n > 0) {
      if (!spool_.IsOpen()) spool_ = SpoolFile::Create(core_->spoolDirectory, core_->settings.SpoolKeepFree);
      spool_.Append(data, n);
    }
    if (!last) return;
    receiving_ = false;
    SpoolFile message = std::move(spool_);
    // An empty message is not delivered; the next message starts a new file.
    if (message.IsOpen() && message.Size() > 0) {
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

  // ==== Open: the outbox. =================================================================================
  // Any thread frames the message into the outbox; the I/O thread moves the outbox into the TLS stream's
  // output in one piece and flushes it, so that the messages queued in one turn (a reply and its end marker)
  // leave in one record and one system call. Frames are written here rather than by Beast: a server frame
  // is a 2-10 byte header and the unmasked payload, and each message is one frame.

  void Enqueue(unsigned char op, const void* data, std::size_t size) {
    bool schedule = false;
    bool overflow = false;
    {
      std::lock_guard lock(outboxLock_);
      if (outboxClosed_) return;
      largestQueued_ = std::max(largestQueued_, size);
      const std::size_t waiting = outbox_.size() + streamUnwritten_.load(std::memory_order_relaxed);
      if (waiting + size > kOutboxLimit + std::max(largestQueued_, largestInStream_)) {
        overflow = true;
        outboxClosed_ = true;
        outbox_ = {};
      } else {
        AppendFrame(outbox_, op, data, size);
        schedule = !pumpScheduled_;
        pumpScheduled_ = true;
      }
    }
    if (overflow) {
      core_->Post(ws_.get_executor(), [self = shared_from_this()] { self->CloseOverflowing(); });
    } else if (schedule) {
      core_->Post(ws_.get_executor(), [self = shared_from_this()] { self->Pump(); });
    }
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

  // I/O thread: hands the outbox to the stream and starts a flush unless one is under way (it writes these
  // bytes too). Before the WebSocket is open (the greeting is queued while the site is decided) the bytes
  // wait in the outbox.
  void Pump() {
    auto& stream = ws_.next_layer();
    {
      std::lock_guard lock(outboxLock_);
      pumpScheduled_ = false;
      if (state_ == State::Ended || state_ == State::Handshake || outbox_.empty()) return;
      // The largest message that may wait: one that waits in the stream from an earlier turn counts on.
      largestInStream_ =
          stream.Unwritten() == 0 ? largestQueued_ : std::max(largestInStream_, largestQueued_);
      largestQueued_ = 0;
      stream.Send(outbox_);
      streamUnwritten_.store(stream.Unwritten(), std::memory_order_relaxed);
    }
    if (stream.Flushing()) return;
    // Written at once; only what a full socket leaves over waits for it.
    const error_code ec = stream.FlushNow();
    streamUnwritten_.store(stream.Unwritten(), std::memory_order_relaxed);
    if (ec == net::error::would_block) {
      stream.async_flush([self = shared_from_this()](error_code ec) {
        if (self->state_ == State::Ended) return;
        if (ec) return self->Fail(ec, "writing");
      });
    } else if (ec) {
      Fail(ec, "writing");
    }
  }

  // I/O thread, whenever the stream has written everything (after our flush or one of Beast's).
  void OnDrained() {
    streamUnwritten_.store(0, std::memory_order_relaxed);
    ResumeReading();
  }

  // Nothing more is queued after the close frame (or after the end).
  void CloseOutbox(bool dropQueued) {
    std::lock_guard lock(outboxLock_);
    outboxClosed_ = true;
    if (dropQueued) outbox_ = {};
  }

  // ==== Closing. I/O thread. ===============================================================================

  // The page's unsent replies passed the outbox bound.
  void CloseOverflowing() {
    if (state_ != State::Deciding && state_ != State::Open) return;
    logger().Warning("The connection of " + origin_ + " is closed: " + kOverflowReason + ".");
    Close(websocket::close_reason(websocket::close_code::policy_error, kOverflowReason));
    // A page that reads nothing never answers the close either.
    deadline_.expires_after(kCloseGrace);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->Finish();
    });
  }

  // The closing handshake after whatever was handed to the stream; later messages are dropped. Beast sends
  // the code as given (403 included); when the browser echoes a 403, Beast reports "bad close code"
  // although the close was clean, so every outcome counts as closed. The suggested time-outs end a close
  // that the peer never answers.
  void Close(const websocket::close_reason& reason, bool dropQueued = true) {
    state_ = State::Closing;
    CloseOutbox(dropQueued);
    if (closeStarted_) return;
    closeStarted_ = true;
    ws_.async_close(reason, [self = shared_from_this()](error_code) { self->Finish(); });
  }

  // Ends a connection that never became a WebSocket: TLS close_notify, then the TCP close.
  void CloseGracefully() {
    EndHandshake();
    state_ = State::Closing;
    ws_.next_layer().async_shutdown([self = shared_from_this()](error_code, std::size_t) { self->Finish(); });
  }

  // The one failure path: reports what failed unless it is an ordinary end, then ends the connection.
  void Fail(const error_code& ec, const char* what) {
    if (ec.category() == net::error::get_ssl_category() && state_ == State::Handshake) {
      core_->ReportError("[ERROR] SSL Error. Code: " + std::to_string(ERR_GET_REASON(ec.value())) +
                         ", IsFatal: true, Remote: " + (FdTlsStream::IsPeerAlert(ec) ? "true" : "false"));
    } else if (!QuietError(ec)) {
      core_->ReportError("Connection from " + peerAddress_ + ": " + what + ": " + ec.message());
    }
    Finish();
  }

  // The end of the connection, whatever the reason; idempotent. Releases the dispatcher (on the main loop,
  // after the messages already handed to it) and a half-received binary message.
  void Finish() {
    if (state_ == State::Ended) return;
    state_ = State::Ended;
    EndHandshake();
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

 public:
  // Registers with the listener and starts the handshake; false when the peer's address holds too many
  // connections (the socket is then closed). I/O thread.
  static void Launch(std::shared_ptr<Core> core, tcp::socket socket) {
    auto session = std::make_shared<Session>(core, std::move(socket));
    if (!core->Register(*session, session, session->peerAddress_)) {
      logger().Warning("A connection from " + session->peerAddress_ + " was refused: it holds " +
                       std::to_string(core->settings.MaxConnectionsPerAddress) + " connections.");
      session->state_ = State::Ended;
      error_code ignored;
      beast::get_lowest_layer(session->ws_).close(ignored);
      return;
    }
    session->ws_.next_layer().OnDrained([weak = std::weak_ptr<Session>(session)] {
      if (auto self = weak.lock()) self->OnDrained();
    });
    session->Start();
  }

 private:
  std::shared_ptr<Core> core_;
  const tcp::endpoint peer_;
  const tcp::endpoint local_;
  const std::string peerAddress_;
  websocket::stream<FdTlsStream> ws_;
  // limits the handshake phase; in the closing phase, the wait for a page that no longer reads
  net::steady_timer deadline_;
  // the listener's slot for this handshake; 0 once the handshake phase is over
  std::uint64_t handshakeSlot_ = 0;
  std::unique_ptr<UpgradeRequest> request_;
  State state_ = State::Handshake;
  std::string path_;
  std::string origin_;
  std::shared_ptr<SubscriberManager> dispatcher_;

  std::uint8_t idle_[kIdleReadSize];
  std::unique_ptr<std::uint8_t[]> piece_;
  std::string text_;
  SpoolFile spool_;
  bool receiving_ = false;
  bool readPaused_ = false;
  bool closeStarted_ = false;

  // guards outbox_, pumpScheduled_, outboxClosed_, largestQueued_ and largestInStream_: senders on any
  // thread append, the I/O thread takes
  std::mutex outboxLock_;
  std::vector<unsigned char> outbox_;
  bool pumpScheduled_ = false;
  bool outboxClosed_ = false;
  // the largest message in outbox_, and the largest that may still wait in the stream's output
  std::size_t largestQueued_ = 0;
  std::size_t largestInStream_ = 0;
  // bytes handed to the stream and not yet written; written by the I/O thread, read by senders
  std::atomic<std::size_t> streamUnwritten_{0};
};

}  // namespace

void StartWebSocketSession(std::shared_ptr<THTTPSServerListeningThread::Core> core, tcp::socket socket) {
  Session::Launch(std::move(core), std::move(socket));
}

}  // namespace velm
