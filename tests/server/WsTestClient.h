// A blocking TLS WebSocket client written down to the frame, for tests and the load benchmark: it can send
// what a browser sends, and also what no library would (split messages, bad frames, garbage, half
// messages), and it echoes a received close code as a browser does.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::test {

struct WsFrame {
  std::uint8_t opcode = 0;  // 1 text, 2 binary, 0 continuation, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;
};

// What the peer did with the connection, as a page would see it.
struct WsClose {
  bool received = false;            // a Close frame arrived
  std::uint16_t code = 0;           // its status code (0 when it had none)
  std::string reason;               // and its reason text
  bool dropped = false;             // the connection ended without a Close frame
  std::size_t bytesAfterClose = 0;  // what still arrived after the Close frame (WaitClosed)
};

class WsTestClient {
 public:
  // Opens TCP to host:port (IPv4 loopback by default) with TCP_NODELAY. Throws std::runtime_error.
  // Every blocking call gives up after timeoutMs.
  WsTestClient(std::uint16_t port, int timeoutMs = 10000, const std::string& host = "127.0.0.1");
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // TLS handshake with server name serverName. When caPem is not empty the server certificate must chain
  // to it and name serverName. Throws with OpenSSL's reason on failure.
  void Handshake(const std::string& caPem = {}, const std::string& serverName = "localhost");
  // The same with a context shared by many clients (not owned; it must outlive the client). Many
  // connections (the load benchmark) then cost one context, not one each.
  void Handshake(SSL_CTX* shared, const std::string& serverName = "localhost");

  // Sends the upgrade request for target with the usual WebSocket headers plus extraHeaders ("Name: value"
  // lines, e.g. "Origin: http://localhost:8000"), reads the response head and returns its status code
  // (101 when upgraded). Returns 0 when the server closed the connection without a response.
  int Upgrade(const std::string& target, const std::vector<std::string>& extraHeaders);
  // Convenience: Upgrade with an Origin header; throws unless the answer is 101.
  void Open(const std::string& target, const std::string& origin);

  // Frames (masked, as a client must). SendFrame with fin=false starts or continues a fragmented message.
  void SendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  void SendText(std::string_view text) { SendFrame(1, text); }
  void SendBinary(std::string_view bytes) { SendFrame(2, bytes); }
  void SendClose(std::uint16_t code);
  // A large frame in pieces: BeginFrame writes the header for length payload bytes; WritePayload masks and
  // sends the next piece (the pieces must add up to length).
  void BeginFrame(std::uint8_t opcode, bool fin, std::uint64_t length);
  void WritePayload(const void* data, std::size_t size);
  // Raw bytes inside TLS (no framing).
  void SendRaw(std::string_view bytes);
  // Raw bytes on the TCP socket, bypassing TLS.
  void SendPlain(std::string_view bytes);

  // The next frame; nullopt when the connection ended first. Throws on time-out.
  std::optional<WsFrame> ReadFrame();
  // The next data message (continuations joined, pings answered). nullopt when the server closed: a
  // received Close frame is echoed with its code, like a browser does; see LastClose().
  std::optional<std::string> ReadMessage();
  const WsClose& LastClose() const { return close_; }
  // Waits until the connection ends (answering pings, echoing a close, discarding data) and returns how.
  WsClose WaitClosed();
  // True when nothing arrives within ms milliseconds (and the connection is still open).
  bool Silent(int ms);
  // Shuts down TLS and the socket at once.
  void Drop();

  int Fd() const { return fd_; }

 private:
  void WriteAll(const void* data, std::size_t size);
  // Reads exactly size bytes; false on end of connection.
  bool ReadExact(void* data, std::size_t size);
  void SetTimeout(int ms);

  int fd_ = -1;
  int timeoutMs_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  std::uint8_t mask_[4] = {0x12, 0x34, 0x56, 0x78};
  std::uint64_t maskOffset_ = 0;
  std::string leftover_;  // bytes read past the HTTP response head
  WsClose close_;
};

}  // namespace velm::test
