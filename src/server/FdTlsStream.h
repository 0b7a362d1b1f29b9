// A lean TLS stream for Beast's WebSocket layer: OpenSSL reads and writes the non-blocking socket itself
// (SSL_set_fd) and Asio only waits for readiness. Unlike asio::ssl::stream it keeps no 2 x 17 KiB stream
// buffers and no 2 x 17 KiB BIO pair per connection, and with SSL_MODE_RELEASE_BUFFERS an idle session holds
// no record buffers at all: an idle TLS WebSocket session costs about 18-19 KB instead of about 69 KB.
//
// Server side only, no renegotiation. Every operation runs on the socket's executor (the session's strand):
// the caller must not start two reads or two writes at once, which Beast's WebSocket stream guarantees.
// Included only by the server's connection code (Beast is expensive to compile).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <cerrno>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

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
  // Beast writes a frame as a header buffer and a payload buffer: both go into one TLS record (up to 16 KiB,
  // through a transient copy released after the write) instead of a record for the 2-14 byte header alone.
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    net::const_buffer first = boost::beast::buffers_front(buffers);
    const std::size_t total = net::buffer_size(buffers);
    if (first.size() < total && first.size() < kRecordSize) {
      gather_.resize(std::min(total, kRecordSize));
      net::buffer_copy(net::buffer(gather_), buffers);
      first = net::buffer(gather_);
    }
    return run(OpWrite{first}, std::forward<Handler>(handler));
  }
  // Sends close_notify without waiting for the peer's (the TCP close follows).
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return run(OpShutdown{}, std::forward<Handler>(handler));
  }

  // Whether a TLS failure was an alert that the peer sent (rather than one this side raised).
  static bool IsPeerAlert(const error_code& ec) {
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(ec.value()) >= SSL_AD_REASON_OFFSET;
  }

 private:
  static constexpr std::size_t kRecordSize = 16384;

  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  // Each operation returns 1 when complete (n bytes), or an SSL_ERROR_* condition through SSL_get_error.
  struct OpHandshake {
    int call(SSL* s, std::size_t& n) {
      n = 0;
      return SSL_do_handshake(s);
    }
  };
  struct OpRead {
    net::mutable_buffer buffer;
    // Drains every record already readable, so that one operation fills large buffers (one record is at
    // most 16 KiB): fewer operations per megabyte when a page uploads.
    int call(SSL* s, std::size_t& n) {
      n = 0;
      if (buffer.size() == 0) return 1;
      auto* p = static_cast<unsigned char*>(buffer.data());
      for (;;) {
        std::size_t got = 0;
        int r = SSL_read_ex(s, p + n, buffer.size() - n, &got);
        if (r != 1) return n > 0 ? (ERR_clear_error(), 1) : r;
        n += got;
        if (n == buffer.size()) return 1;
      }
    }
  };
  struct OpWrite {
    net::const_buffer buffer;
    int call(SSL* s, std::size_t& n) {
      n = 0;
      return buffer.size() == 0 ? 1 : SSL_write_ex(s, buffer.data(), buffer.size(), &n);
    }
  };
  struct OpShutdown {
    int call(SSL* s, std::size_t& n) {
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
          if (ec) return done<Op>(self, ec, 0);
          // A closed socket's descriptor number may already belong to another connection: never hand it
          // to OpenSSL again.
          if (!socket_.is_open()) return done<Op>(self, net::error::bad_descriptor, 0);
          std::size_t n = 0;
          ERR_clear_error();
          errno = 0;
          const int result = op.call(ssl_.get(), n);
          if (result == 1) return done<Op>(self, {}, n);
          const int err = SSL_get_error(ssl_.get(), result);
          if (err == SSL_ERROR_WANT_READ) return socket_.async_wait(tcp::socket::wait_read, std::move(self));
          if (err == SSL_ERROR_WANT_WRITE)
            return socket_.async_wait(tcp::socket::wait_write, std::move(self));
          if (err == SSL_ERROR_ZERO_RETURN) return done<Op>(self, net::error::eof, 0);
          const unsigned long e = ERR_get_error();
          if (err == SSL_ERROR_SYSCALL && e == 0)
            return done<Op>(self,
                            errno ? error_code(errno, boost::system::system_category())
                                  : error_code(net::ssl::error::stream_truncated),
                            0);
          if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return done<Op>(self, net::ssl::error::stream_truncated, 0);
          return done<Op>(self, error_code(static_cast<int>(e), net::error::get_ssl_category()), 0);
        },
        handler, socket_);
  }

  // Completes an operation. The gather buffer belongs to the write in progress: a read that completes
  // while a write waits for the socket must leave it alone, or the write would resume on freed memory.
  template <class Op, class Self>
  void done(Self& self, error_code ec, std::size_t n) {
    if constexpr (std::is_same_v<Op, OpWrite>) {
      // An idle session keeps no gather buffer.
      gather_.clear();
      gather_.shrink_to_fit();
    }
    self.complete(ec, n);
  }

  tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::vector<unsigned char> gather_;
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
