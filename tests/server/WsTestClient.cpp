#include "server/WsTestClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace velm::test {
namespace {

std::runtime_error SslFailure(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::runtime_error(what + ": " + text);
}

}  // namespace

WsTestClient::WsTestClient(std::uint16_t port, int timeoutMs, const std::string& host)
    : timeoutMs_(timeoutMs), ctx_(nullptr, SSL_CTX_free), ssl_(nullptr, SSL_free) {
  // Writes to a server that already closed must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("cannot resolve " + host);
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = fd_ < 0 ? -1 : ::connect(fd_, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0) {
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " + reason);
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeout(timeoutMs);
}

WsTestClient::~WsTestClient() {
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void WsTestClient::SetTimeout(int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void WsTestClient::Handshake(const std::string& caPem, const std::string& serverName) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) throw SslFailure("SSL_CTX_new");
  if (!caPem.empty()) {
    std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())),
                                             BIO_free_all);
    X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!ca) throw SslFailure("reading the CA");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca);
    X509_free(ca);
  }
  if (!caPem.empty()) SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  Handshake(ctx_.get(), serverName);
  if (!caPem.empty()) {
    // SSL_set1_host must precede the handshake: check the name again here, after the fact, and also fail.
    if (X509_check_host(SSL_get0_peer_certificate(ssl_.get()), serverName.data(), serverName.size(), 0,
                        nullptr) != 1)
      throw std::runtime_error("the server certificate does not name " + serverName);
  }
}

void WsTestClient::Handshake(SSL_CTX* shared, const std::string& serverName) {
  ssl_.reset(SSL_new(shared));
  if (!ssl_) throw SslFailure("SSL_new");
  SSL_set_fd(ssl_.get(), fd_);
  SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
  if (SSL_connect(ssl_.get()) != 1) throw SslFailure("TLS handshake");
}

void WsTestClient::WriteAll(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), p, size, &written) != 1) throw SslFailure("TLS write");
    p += written;
    size -= written;
  }
}

bool WsTestClient::ReadExact(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0 && !leftover_.empty()) {
    const std::size_t n = std::min(size, leftover_.size());
    std::memcpy(p, leftover_.data(), n);
    leftover_.erase(0, n);
    p += n;
    size -= n;
  }
  while (size > 0) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), p, size, &got) != 1) {
      const int err = SSL_get_error(ssl_.get(), 0);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        throw std::runtime_error("timed out waiting for the server");
      }
      ERR_clear_error();
      return false;
    }
    p += got;
    size -= got;
  }
  return true;
}

int WsTestClient::Upgrade(const std::string& target, const std::vector<std::string>& extraHeaders) {
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& header : extraHeaders) request += header + "\r\n";
  request += "\r\n";
  WriteAll(request.data(), request.size());

  std::string head;
  char c = 0;
  while (head.size() < 65536) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), &c, 1, &got) != 1) {
      const int err = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        throw std::runtime_error("timed out waiting for the response");
      return 0;
    }
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  if (head.rfind("HTTP/1.1 ", 0) != 0) throw std::runtime_error("not an HTTP response: " + head);
  return std::stoi(head.substr(9, 3));
}

void WsTestClient::Open(const std::string& target, const std::string& origin) {
  const int status = Upgrade(target, {"Origin: " + origin});
  if (status != 101) throw std::runtime_error("upgrade answered " + std::to_string(status));
}

void WsTestClient::BeginFrame(std::uint8_t opcode, bool fin, std::uint64_t length) {
  std::uint8_t header[14];
  std::size_t n = 0;
  header[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
  if (length < 126) {
    header[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xffff) {
    header[n++] = 0x80 | 126;
    header[n++] = static_cast<std::uint8_t>(length >> 8);
    header[n++] = static_cast<std::uint8_t>(length);
  } else {
    header[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  std::memcpy(header + n, mask_, 4);
  n += 4;
  maskOffset_ = 0;
  WriteAll(header, n);
}

void WsTestClient::WritePayload(const void* data, std::size_t size) {
  // Masks in pieces of 64 KiB so that a large payload never needs a copy of its own size.
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> masked(std::min<std::size_t>(size, 64 * 1024));
  // The mask repeated to 8 bytes, rotated to where this piece starts: one 64-bit XOR per 8 bytes.
  std::uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = mask_[(maskOffset_ + i) & 3];
  std::uint64_t mask64;
  std::memcpy(&mask64, rotated, 8);
  while (size > 0) {
    const std::size_t n = std::min(size, masked.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, in + i, 8);
      word ^= mask64;
      std::memcpy(masked.data() + i, &word, 8);
    }
    for (; i < n; ++i) masked[i] = in[i] ^ rotated[i & 7];
    if (n % 8 != 0) {
      // A piece that ends off the 8-byte grid shifts the mask for the next piece.
      for (int k = 0; k < 8; ++k) rotated[k] = mask_[(maskOffset_ + n + k) & 3];
      std::memcpy(&mask64, rotated, 8);
    }
    maskOffset_ += n;
    WriteAll(masked.data(), n);
    in += n;
    size -= n;
  }
}

void WsTestClient::SendFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  BeginFrame(opcode, fin, payload.size());
  WritePayload(payload.data(), payload.size());
}

void WsTestClient::SendClose(std::uint16_t code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  SendFrame(8, std::string_view(body, 2));
}

void WsTestClient::SendRaw(std::string_view bytes) { WriteAll(bytes.data(), bytes.size()); }

void WsTestClient::SendPlain(std::string_view bytes) {
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error(std::string("send: ") + std::strerror(errno));
}

std::optional<WsFrame> WsTestClient::ReadFrame() {
  std::uint8_t head[2];
  if (!ReadExact(head, 2)) return std::nullopt;
  WsFrame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0f;
  std::uint64_t length = head[1] & 0x7f;
  if (length == 126) {
    std::uint8_t ext[2];
    if (!ReadExact(ext, 2)) return std::nullopt;
    length = (ext[0] << 8) | ext[1];
  } else if (length == 127) {
    std::uint8_t ext[8];
    if (!ReadExact(ext, 8)) return std::nullopt;
    length = 0;
    for (std::uint8_t b : ext) length = (length << 8) | b;
  }
  if (head[1] & 0x80) throw std::runtime_error("the server masked a frame");
  if (length > (1u << 30)) throw std::runtime_error("frame too large for a test");
  frame.payload.resize(length);
  if (length > 0 && !ReadExact(frame.payload.data(), length)) return std::nullopt;
  return frame;
}

std::optional<std::string> WsTestClient::ReadMessage() {
  std::string message;
  for (;;) {
    std::optional<WsFrame> frame = ReadFrame();
    if (!frame) {
      close_.dropped = !close_.received;
      return std::nullopt;
    }
    if (frame->opcode == 9) {
      SendFrame(10, frame->payload);
      continue;
    }
    if (frame->opcode == 10) continue;
    if (frame->opcode == 8) {
      close_.received = true;
      close_.code = frame->payload.size() >= 2
                        ? static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame->payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(frame->payload[1]))
                        : 0;
      close_.reason = frame->payload.size() > 2 ? frame->payload.substr(2) : std::string();
      // A browser echoes the code it received.
      try {
        if (close_.code != 0)
          SendClose(close_.code);
        else
          SendFrame(8, {});
      } catch (const std::exception&) {
        // The server may already have gone.
      }
      return std::nullopt;
    }
    message += frame->payload;
    if (frame->fin) return message;
  }
}

WsClose WsTestClient::WaitClosed() {
  try {
    while (ReadMessage()) {
    }
  } catch (const std::runtime_error&) {
    // A read error is an ended connection too.
    if (!close_.received) close_.dropped = true;
  }
  // After the Close exchange the server closes TCP: wait for it. Nothing else may come.
  char byte;
  while (ReadExact(&byte, 1)) ++close_.bytesAfterClose;
  return close_;
}

bool WsTestClient::Silent(int ms) {
  if (!leftover_.empty() || (ssl_ && SSL_pending(ssl_.get()) > 0)) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

void WsTestClient::Drop() {
  ssl_.reset();
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace velm::test
