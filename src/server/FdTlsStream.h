// A lean TLS stream for Beast's WebSocket layer: OpenSSL reads and writes the non-blocking socket itself
// (SSL_set_fd) and Asio only waits for readiness. Unlike asio::ssl::stream it keeps no 2 x 17 KiB stream
// buffers and no 2 x 17 KiB BIO pair per connection, and with SSL_MODE_RELEASE_BUFFERS an idle session holds
// no record buffers at all: an idle TLS WebSocket session costs about 18-19 KB instead of about 69 KB.
//
// Writing is write-behind: what a writer hands over (Send, or Beast's async_write_some for its control
// frames) is appended to one output buffer at once, whole, and a flush writes the buffer out. Everything that
// a session sends in one turn of the I/O loop (a reply and its end marker, say) therefore leaves in one TLS
// record and one system call, and writers never interleave inside what they handed over.
//
// Server side only, no renegotiation. Every operation runs on the I/O thread that serves the socket: the
// caller must not start two reads at once, which Beast's WebSocket stream guarantees.
// Included only by the server's connection code (Beast is expensive to compile).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "certs/OpenSslTypes.h"

namespace velm::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class FdTlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  // Takes the accepted socket; ctx supplies the certificate. Throws when OpenSSL cannot create the session.
  FdTlsStream(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    if (!ssl_) throw std::bad_alloc();
    socket_.non_blocking(true);
    SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read of the socket takes a whole record (header and body) and whatever follows it.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_accept_state(ssl_.get());
  }
  FdTlsStream(FdTlsStream&&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // Lets beast::get_lowest_layer find the socket.
  tcp::socket& next_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_.get(); }

  // Handler: void(error_code, std::size_t). Completes with the first TLS error of the handshake.
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return run(OpHandshake{}, std::forward<Handler>(handler));
  }
  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return run(OpRead{boost::beast::buffers_front(buffers)}, std::forward<Handler>(handler));
  }
  // Beast's writes (its control frames): appended whole, then written by the flush. Completes when the
  // flush that this write started has written everything, or at once when a flush is already under way (that
  // flush writes these bytes too, and its owner hears of a failure).
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    const std::size_t total = net::buffer_size(buffers);
    if (failed_)
      return net::post(socket_.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
        std::move(h)(error_code(net::error::broken_pipe), 0);
      });
    Append(buffers);
    if (!flushing_) {
      return async_flush([h = std::forward<Handler>(handler), total](error_code ec) mutable {
        std::move(h)(ec, ec ? 0 : total);
      });
    }
    return net::post(socket_.get_executor(), [h = std::forward<Handler>(handler), total]() mutable {
      std::move(h)(error_code{}, total);
    });
  }
  // Hands over a whole buffer of bytes, without a copy when nothing else is waiting to be written; a flush
  // must follow (Flushing() tells whether one is under way).
  void Send(std::vector<unsigned char>& bytes) {
    if (head_ == out_.size()) {
      out_.swap(bytes);
      head_ = 0;
    } else {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    bytes.clear();
  }
  bool Flushing() const { return flushing_; }
  // Bytes handed over and not yet written.
  std::size_t Unwritten() const { return out_.size() - head_; }
  // Called on the I/O thread whenever a flush (the owner's or one of Beast's writes) has written everything.
  void OnDrained(std::function<void()> drained) { drained_ = std::move(drained); }
  // Writes the output buffer now, on the calling thread (the I/O thread), as far as the socket takes it.
  // Returns would_block when bytes remain (async_flush finishes them), or the failure.
  error_code FlushNow() {
    if (failed_) return net::error::broken_pipe;
    OpFlush op{this};
    std::size_t n = 0;
    Wait wait = Wait::None;
    const error_code failure = Attempt(op, n, wait);
    if (failure && wait == Wait::None) {
      failed_ = true;
      ReleaseOutput(true);
    }
    return failure;
  }
  // Writes the output buffer until it is empty, bytes appended meanwhile included. Handler: void(error_code).
  // After a failure nothing more is written and the buffer is dropped.
  template <class Handler>
  auto async_flush(Handler&& handler) {
    flushing_ = true;
    return run(OpFlush{this}, [this, h = std::forward<Handler>(handler)](error_code ec, std::size_t) mutable {
      flushing_ = false;
      if (ec) {
        failed_ = true;
        ReleaseOutput(true);
      }
      const bool drained = !ec && head_ == out_.size();
      std::move(h)(ec);
      if (drained && drained_) drained_();
    });
  }
  // Sends close_notify without waiting for the peer's (the TCP close follows).
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return run(OpShutdown{this}, std::forward<Handler>(handler));
  }

  // Whether a TLS failure was an alert that the peer sent (rather than one this side raised).
  static bool IsPeerAlert(const error_code& ec) {
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(ec.value()) >= SSL_AD_REASON_OFFSET;
  }

 private:
  // Reads into buffers at least this large drain the socket.
  static constexpr std::size_t kBulkRead = 65536;
  // Output capacity kept between flushes.
  static constexpr std::size_t kKeptOutput = 16384;

  // Each operation returns 1 when complete (n bytes), or an SSL_ERROR_* condition through SSL_get_error.
  struct OpHandshake {
    int call(SSL* s, std::size_t& n) {
      n = 0;
      return SSL_do_handshake(s);
    }
  };
  struct OpRead {
    net::mutable_buffer buffer;
    // A large buffer (a page uploading) is filled with every record that the socket holds: fewer operations
    // per megabyte. A small one (an idle session's next message) takes what OpenSSL has already read, without
    // a further read of the socket that would only find it empty.
    int call(SSL* s, std::size_t& n) {
      n = 0;
      if (buffer.size() == 0) return 1;
      auto* p = static_cast<unsigned char*>(buffer.data());
      for (;;) {
        std::size_t got = 0;
        int r = SSL_read_ex(s, p + n, buffer.size() - n, &got);
        if (r != 1) return n > 0 ? (ERR_clear_error(), 1) : r;
        n += got;
        if (n == buffer.size() || (buffer.size() < kBulkRead && !SSL_has_pending(s))) return 1;
      }
    }
  };
  struct OpFlush {
    FdTlsStream* stream;
    // With SSL_MODE_ENABLE_PARTIAL_WRITE each call writes at most one record; a call interrupted by a full
    // socket is repeated with the same unwritten bytes (the buffer only grows at its end meanwhile).
    int call(SSL* s, std::size_t& n) {
      n = 0;
      if (stream->failed_) return 1;
      while (stream->head_ < stream->out_.size()) {
        std::size_t written = 0;
        const int r = SSL_write_ex(s, stream->out_.data() + stream->head_,
                                   stream->out_.size() - stream->head_, &written);
        if (r != 1) return r;
        stream->head_ += written;
        n += written;
      }
      stream->ReleaseOutput(false);
      return 1;
    }
  };
  // Writes what is still buffered first: close_notify must follow the last byte handed over.
  struct OpShutdown {
    FdTlsStream* stream;
    int call(SSL* s, std::size_t& n) {
      if (const int r = OpFlush{stream}.call(s, n); r != 1) return r;
      n = 0;
      return SSL_shutdown(s) >= 0 ? 1 : 0;
    }
  };

  template <class Op, class Handler>
  auto run(Op op, Handler&& handler) {
    return net::async_compose<Handler, void(error_code, std::size_t)>(
        [this, op, started = false](auto& self, error_code ec = {}) mutable {
          if (!started) {
            // Never complete inside the initiating call.
            started = true;
            return net::post(socket_.get_executor(), std::move(self));
          }
          if (ec) return self.complete(ec, 0);
          std::size_t n = 0;
          Wait wait = Wait::None;
          const error_code failure = Attempt(op, n, wait);
          if (!failure) return self.complete({}, n);
          if (wait == Wait::Read) return socket_.async_wait(tcp::socket::wait_read, std::move(self));
          if (wait == Wait::Write) return socket_.async_wait(tcp::socket::wait_write, std::move(self));
          return self.complete(failure, 0);
        },
        handler, socket_);
  }

  enum class Wait { None, Read, Write };

  // One attempt of an operation: no error when it completed (n bytes), would_block with the socket event to
  // wait for, or the failure.
  template <class Op>
  error_code Attempt(Op& op, std::size_t& n, Wait& wait) {
    n = 0;
    // A closed socket's descriptor number may already belong to another connection: never hand it to
    // OpenSSL again.
    if (!socket_.is_open()) return net::error::bad_descriptor;
    ERR_clear_error();
    errno = 0;
    const int result = op.call(ssl_.get(), n);
    return result == 1 ? error_code() : Failure(result, wait);
  }

  // What an OpenSSL call that did not return 1 means: the socket to wait for, or the error to report.
  error_code Failure(int result, Wait& wait) {
    const int err = SSL_get_error(ssl_.get(), result);
    if (err == SSL_ERROR_WANT_READ) {
      wait = Wait::Read;
      return net::error::would_block;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      wait = Wait::Write;
      return net::error::would_block;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return net::error::eof;
    const unsigned long e = ERR_get_error();
    if (err == SSL_ERROR_SYSCALL && e == 0)
      return errno ? error_code(errno, boost::system::system_category())
                   : error_code(net::ssl::error::stream_truncated);
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
    return error_code(static_cast<int>(e), net::error::get_ssl_category());
  }

  template <class ConstBufferSequence>
  void Append(const ConstBufferSequence& buffers) {
    if (failed_) return;
    const std::size_t at = out_.size();
    out_.resize(at + net::buffer_size(buffers));
    net::buffer_copy(net::buffer(out_.data() + at, out_.size() - at), buffers);
  }

  // Empties the output buffer once it is written (or dropped). A buffer that grew for a large message is
  // freed; a small one is kept for the next replies.
  void ReleaseOutput(bool drop) {
    if (!drop && head_ < out_.size()) return;
    out_.clear();
    head_ = 0;
    if (out_.capacity() > kKeptOutput) {
      out_.shrink_to_fit();
    }
  }

  tcp::socket socket_;
  SslPtr ssl_;
  // The output buffer: [head_, size) is still to be written; only the flush consumes it.
  std::vector<unsigned char> out_;
  std::size_t head_ = 0;
  bool flushing_ = false;
  std::function<void()> drained_;
  // A write failed: the connection is finished, further output is dropped.
  bool failed_ = false;
};

// Beast's close path finds these by argument-dependent lookup.
inline void teardown(boost::beast::role_type, FdTlsStream& stream, error_code& ec) {
  SSL_shutdown(stream.native_handle());
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, FdTlsStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(
      [&stream, h = std::forward<TeardownHandler>(handler)](error_code ec, std::size_t) mutable {
        error_code ignored;
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
        if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) ec = {};
        std::move(h)(ec);
      });
}

}  // namespace velm::server
