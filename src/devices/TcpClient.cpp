/*
 * Runs one TCP connection as a chain of asynchronous steps on the device I/O context: resolve,
 * connect, then a read loop and a send queue side by side. Connect, Send and Close only post work
 * there, so the mutable state needs no lock. Handlers hold a shared_ptr to the client, which keeps
 * it alive until they have run, and look at stopped_ before they act, because a cancelled
 * operation still completes. Stop is the one way down; failures call it before they raise their
 * event, so nothing follows that event.
 */
#include "devices/TcpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "devices/DeviceIo.h"

namespace velm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TTcpClient::TTcpClient(std::shared_ptr<TDeviceIo> io, std::string host, int port,
                       std::chrono::milliseconds timeout, std::size_t receiveBufferSize, Events events)
    : io_(std::move(io)),
      host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      events_(std::move(events)),
      resolver_(io_->Context()),
      socket_(io_->Context()),
      connectTimer_(io_->Context()),
      silence_(io_->Context()),
      buffer_(receiveBufferSize) {}

// A shared_ptr must already own the client, or shared_from_this throws; the constructor can
// therefore not start this work itself.
void TTcpClient::Connect() {
  asio::post(io_->Context(), [self = shared_from_this()] {
    if (self->stopped_) return;
    if (self->timeout_.count() > 0) {
      self->connectTimer_.expires_after(self->timeout_);
      self->connectTimer_.async_wait([self](const boost::system::error_code& ec) {
        // A successful connect cancels the timer, but an expiry that is already queued still
        // arrives without an error; connected_ catches that case.
        if (ec || self->connected_ || self->stopped_) return;
        // Cancelling makes the pending resolve or connect finish with operation_aborted.
        self->timedOut_ = true;
        self->resolver_.cancel();
        boost::system::error_code ignored;
        self->socket_.close(ignored);
      });
    }
    self->resolver_.async_resolve(
        self->host_, std::to_string(self->port_),
        [self](const boost::system::error_code& ec, tcp::resolver::results_type results) {
          self->OnResolved(ec, std::move(results));
        });
  });
}

void TTcpClient::OnResolved(const boost::system::error_code& ec, tcp::resolver::results_type results) {
  if (stopped_) return;
  if (ec) return ConnectFailed(ec);
  // Tries the resolved endpoints in turn until one accepts; ec is set only when none did.
  asio::async_connect(socket_, results,
                      [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                        if (self->stopped_) return;
                        if (ec) return self->ConnectFailed(ec);
                        self->connected_ = true;
                        self->connectTimer_.cancel();
                        boost::system::error_code ignored;
                        // A page's small messages leave at once instead of waiting for a delayed ACK.
                        self->socket_.set_option(tcp::no_delay(true), ignored);
                        // Reported before the first read starts, so no burst can come ahead of it.
                        // Send only queues while connecting, so the first write for that text has
                        // to be started here.
                        self->events_.OnConnect(nullptr);
                        self->Read();
                        if (!self->sends_.empty()) self->SendNext();
                      });
}

void TTcpClient::ConnectFailed(const boost::system::error_code& ec) {
  // The abort caused by the time-out would otherwise show as a cancelled operation; timedOut_
  // turns it into ETIMEDOUT, so on Linux the text ends in "Error: 110".
  const int code = timedOut_ ? ETIMEDOUT : ec.value();
  const std::string text =
      "Could not connect to `" + host_ + ":" + std::to_string(port_) + "` - Error: " + std::to_string(code);
  Stop();
  events_.OnConnect(&text);
}

// There is one buffer_, so only one read may be outstanding: OnRead copies its bytes out before it
// calls Read again.
void TTcpClient::Read() {
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void TTcpClient::OnRead(const boost::system::error_code& ec, std::size_t n) {
  if (stopped_) return;
  if (ec) {
    // The peer closed (or the connection broke): what arrived is delivered now, and reading stops
    // instead of finding the socket readable with nothing in it on every round.
    silence_.cancel();
    if (!received_.empty()) Deliver();
    Stop();
    events_.OnClosed();
    return;
  }
  received_.append(buffer_.data(), n);
  // With full 8192-byte reads and no pause, the 2048th read brings received_ to 16777216 bytes and
  // it goes out at once.
  if (received_.size() >= kMaxBurst) {
    silence_.cancel();
    Deliver();
  } else {
    // Every read restarts the silence timer: a burst spanning several reads goes out as one result.
    silence_.expires_after(kSilence);
    // Setting a new expiry cancels the previous wait, whose handler then gets an error. One that
    // had already expired does not, and the empty test keeps it from raising an empty burst.
    silence_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && !self->stopped_ && !self->received_.empty()) self->Deliver();
    });
  }
  Read();
}

// The swap empties received_ before the callback runs, so the next read starts a new burst.
void TTcpClient::Deliver() {
  std::string bytes;
  bytes.swap(received_);
  events_.OnReceived(std::move(bytes));
}

void TTcpClient::Send(std::string bytes) {
  asio::post(io_->Context(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->stopped_) return;
    // The message being written still counts until it is done. Exactly 16 MiB is accepted; one
    // byte more ends the session with ENOBUFS.
    if (self->pendingSend_ + bytes.size() > kMaxPendingSend) {
      self->Stop();
      self->events_.OnSendFailed(ENOBUFS);
      return;
    }
    self->pendingSend_ += bytes.size();
    self->sends_.push_back(std::move(bytes));
    // A size of 1 means no write is running. Otherwise the running write's handler takes the next
    // message; a second async_write at the same time could mix the bytes of both.
    if (self->connected_ && self->sends_.size() == 1) self->SendNext();
  });
}

// The write refers to the front string in place. Adding to the end of a deque leaves that
// reference valid, and the handler pops the string after the write.
void TTcpClient::SendNext() {
  asio::async_write(socket_, asio::buffer(sends_.front()),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      // Stop has emptied the queue, so this test must come before front() is used.
                      if (self->stopped_) return;
                      if (ec) {
                        self->Stop();
                        self->events_.OnSendFailed(ec.value());
                        return;
                      }
                      self->pendingSend_ -= self->sends_.front().size();
                      self->sends_.pop_front();
                      if (!self->sends_.empty()) self->SendNext();
                    });
}

void TTcpClient::Close() {
  asio::post(io_->Context(), [self = shared_from_this()] { self->Stop(); });
}

// Only the first call has an effect. It raises no event itself; a caller that owes one does so
// afterwards.
void TTcpClient::Stop() {
  if (stopped_) return;
  stopped_ = true;
  resolver_.cancel();
  connectTimer_.cancel();
  silence_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  sends_.clear();
}

}  // namespace velm
