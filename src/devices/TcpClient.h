// The socket side of a TCP session: connects with a time-out, reads, and hands each burst of received
// bytes over once the peer has been silent for 100 ms; sends the page's text. Lives on the device I/O
// thread; the handler (TcpHandler) drives it through the entry points that post there.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velm {

class TDeviceIo;

class TTcpClient : public std::enable_shared_from_this<TTcpClient> {
 public:
  // What the client reports, each call on the device I/O thread.
  struct Events {
    // Connected, or the connection failed with the page's text (the session ends).
    std::function<void(const std::string* error)> OnConnect;
    // A burst of received bytes (every byte since the last delivery).
    std::function<void(std::string bytes)> OnReceived;
    // The peer closed or the connection broke: after the last burst, the session ends.
    std::function<void()> OnClosed;
    // A send failed with the error code: the session ends.
    std::function<void(int code)> OnSendFailed;
  };

  // The silence after which received bytes are delivered.
  static constexpr std::chrono::milliseconds kSilence{100};
  // A burst larger than this is delivered at once, so a peer that never pauses cannot grow it without end.
  static constexpr std::size_t kMaxBurst = 16 << 20;
  // Bytes accepted for sending and not yet sent.
  static constexpr std::size_t kMaxPendingSend = 16 << 20;

  // timeout: for resolving and connecting together; 0 or less waits as long as the system does.
  // receiveBufferSize: the size of each read.
  TTcpClient(std::shared_ptr<TDeviceIo> io, std::string host, int port, std::chrono::milliseconds timeout,
             std::size_t receiveBufferSize, Events events);

  // Any thread; the work happens on the device I/O thread.
  void Connect();
  void Send(std::string bytes);
  // Stops everything and closes the socket; no event is raised afterwards.
  void Close();

 private:
  void OnResolved(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
  void ConnectFailed(const boost::system::error_code& ec);
  void Read();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Deliver();
  void SendNext();
  void Stop();

  // Device I/O thread only, all of them.
  const std::shared_ptr<TDeviceIo> io_;
  const std::string host_;
  const int port_;
  const std::chrono::milliseconds timeout_;
  Events events_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connectTimer_;
  boost::asio::steady_timer silence_;
  std::vector<char> buffer_;
  std::string received_;
  std::deque<std::string> sends_;
  std::size_t pendingSend_ = 0;
  bool connected_ = false;
  bool timedOut_ = false;
  bool stopped_ = false;
};

}  // namespace velm
