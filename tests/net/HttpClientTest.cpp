// The HTTP client against loopback servers: a TLS server that records the server name and the protocol
// version a client asked for, and an HTTP proxy that records what reaches it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "certs/CertificateAuthority.h"
#include "common/Base64.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "net/HarHTTP.h"
#include "runtime/EventLog.h"
#include "server/ServerFixture.h"

namespace velm::test {
namespace {

struct SeenRequest {
  std::string serverName;  // SNI; empty when none was sent
  int tlsVersion = 0;      // TLS1_2_VERSION, TLS1_3_VERSION, 0 for plain HTTP
  std::string head;        // request line and headers
};

// Serves one connection at a time on 127.0.0.1 until destroyed; each request head is recorded and answered
// by respond(head).
class LoopbackServer {
 public:
  LoopbackServer(std::function<std::string(const std::string&)> respond, const TCertificateEntry* cert)
      : respond_(std::move(respond)) {
    if (cert) {
      ctx_.reset(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_use_certificate(ctx_.get(), cert->certificate.get());
      SSL_CTX_use_PrivateKey(ctx_.get(), cert->privateKey.get());
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback server");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Handle(client);
      ::close(client);
    }
  }

  // One connection; several requests when the client keeps it alive (proxy authentication does).
  void Handle(int client) {
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(nullptr, SSL_free);
    SeenRequest base;
    if (ctx_) {
      ssl.reset(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), client);
      if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        std::lock_guard lock(mutex_);
        seen_.push_back({"", -1, "TLS handshake failed"});
        return;
      }
      if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) base.serverName = name;
      base.tlsVersion = SSL_version(ssl.get());
    }
    auto read = [&](char* b, int n) { return ssl ? SSL_read(ssl.get(), b, n) : ::recv(client, b, n, 0); };
    auto write = [&](const std::string& s) {
      if (ssl)
        SSL_write(ssl.get(), s.data(), static_cast<int>(s.size()));
      else
        ::send(client, s.data(), s.size(), MSG_NOSIGNAL);
    };
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        const int n = static_cast<int>(read(chunk, sizeof chunk));
        if (n <= 0) return;
        buffer.append(chunk, n);
      }
      SeenRequest request = base;
      request.head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const std::string response = respond_(request.head);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
      }
      write(response);
      if (response.find("Connection: close") != std::string::npos) return;
    }
  }

  std::function<std::string(const std::string&)> respond_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, SSL_CTX_free};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

std::string Answer(int status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::shared_ptr<const TCertificateStore> TrustTestCA() {
  auto store = std::make_shared<TCertificateStore>();
  store->Add(X509Ptr(X509_dup(TestCA().certificate.get())));
  return store;
}

class HttpClientTest : public testing::Test {
 protected:
  ScopedDataDir data;
  HTTPClient client;
  std::ostringstream body;
};

TEST_F(HttpClientTest, PlainGetWritesTheBodyAndReturnsTheStatus) {
  LoopbackServer server([](const std::string& head) { return Answer(404, "missing: " + head.substr(4, 12)); },
                        nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file.pdf";
  EXPECT_EQ(client.Get(url, "?a=1&b", body), 404);
  EXPECT_EQ(body.str(), "missing: /file.pdf?a=");
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "GET /file.pdf?a=1&b HTTP/1.1");
  EXPECT_EQ(HeaderValue(seen[0].head, "User-Agent"),
            GetBranding().InternalName + " " + GetVersion() + " Linux");
  EXPECT_EQ(HTTPClient::UserAgent(), GetBranding().InternalName + " " + GetVersion() + " Linux");
}

TEST_F(HttpClientTest, TheLoggedUrlHasNeitherUserInformationNorQuery) {
  LoopbackServer server([](const std::string&) { return Answer(200, "ok"); }, nullptr);
  test::TempDir logDir;
  TEventLog log;
  log.UseFile(logDir.Path() / "events.log");
  client.logger = &log;
  const std::string url = "http://bob:hunter2@127.0.0.1:" + std::to_string(server.Port()) + "/dir/file.pdf";
  EXPECT_EQ(client.Get(url, "?token=abc123#frag", body), 200);
  const std::string text = test::ReadFileText(logDir.Path() / "events.log");
  EXPECT_NE(text.find("http://127.0.0.1:" + std::to_string(server.Port()) + "/dir/file.pdf"),
            std::string::npos)
      << text;
  for (const char* secret : {"bob", "hunter2", "abc123", "token", "frag"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << ": " << text;
}

TEST(UriForLog, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {{"https://u:p@host.example:8443/a/b.pdf?x=1#y", "https://host.example:8443/a/b.pdf"},
               {"http://host/", "http://host/"},
               {"ftp://user@[::1]/f", "ftp://[::1]/f"},
               {"http://u:p@host:99999/x?secret", "host:99999/x"},
               {"just/a/path?q=1", "just/a/path"}};
  for (const Case& c : cases) EXPECT_EQ(UriForLog(c.url), c.shown) << c.url;
}

TEST_F(HttpClientTest, HostNameGetsServerNameIndicationAndTls12AtMost) {
  const TCertificateEntry cert = IssueServerCertificate(TestCA(), {"localhost", "127.0.0.1"});
  LoopbackServer server([](const std::string&) { return Answer(200, "secure"); }, &cert);
  client.TrustedAuthorities = TrustTestCA();

  EXPECT_EQ(client.Get("https://localhost:" + std::to_string(server.Port()) + "/x", "", body), 200);
  EXPECT_EQ(client.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/x", "", body), 200);
  EXPECT_EQ(body.str(), "securesecure");
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].serverName, "localhost");
  EXPECT_EQ(seen[0].tlsVersion, TLS1_2_VERSION);
  // An address: no server name, and the library's versions (TLS 1.3 here).
  EXPECT_EQ(seen[1].serverName, "");
  EXPECT_EQ(seen[1].tlsVersion, TLS1_3_VERSION);
}

TEST_F(HttpClientTest, CertificatesAreChecked) {
  // Not issued by a trusted authority.
  const TCertificateEntry stranger = CreateCertificateAuthority(2048);
  const TCertificateEntry foreign = IssueServerCertificate(stranger, {"localhost"});
  {
    LoopbackServer server([](const std::string&) { return Answer(200, "x"); }, &foreign);
    client.TrustedAuthorities = TrustTestCA();
    EXPECT_THROW(client.Get("https://localhost:" + std::to_string(server.Port()) + "/", "", body),
                 std::runtime_error);
  }
  // Trusted issuer, but the name is not in the certificate.
  const TCertificateEntry other = IssueServerCertificate(TestCA(), {"other.example"});
  LoopbackServer server([](const std::string&) { return Answer(200, "x"); }, &other);
  EXPECT_THROW(client.Get("https://localhost:" + std::to_string(server.Port()) + "/", "", body),
               std::runtime_error);
  // Without the agent's authority the system store alone does not know the test CA.
  client.TrustedAuthorities = nullptr;
  const TCertificateEntry good = IssueServerCertificate(TestCA(), {"localhost"});
  LoopbackServer goodServer([](const std::string&) { return Answer(200, "x"); }, &good);
  EXPECT_THROW(client.Get("https://localhost:" + std::to_string(goodServer.Port()) + "/", "", body),
               std::runtime_error);
  EXPECT_TRUE(body.str().empty());
}

struct ProxyCase {
  const char* name;
  std::string auth;                  // ProxyAuth
  std::string expectedHeaderPrefix;  // of Proxy-Authorization on the last request; empty: none
};

class ProxyCases : public HttpClientTest, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyCases, RequestsGoThroughTheConfiguredProxy) {
  const ProxyCase& c = GetParam();
  // A proxy that asks for Digest credentials when the client offers none for that scheme.
  LoopbackServer proxy(
      [&](const std::string& head) {
        if (c.auth == "DIGEST" && HeaderValue(head, "Proxy-Authorization").empty())
          return Answer(407, "",
                        "Proxy-Authenticate: Digest realm=\"test\", nonce=\"abc\", qop=\"auth\"\r\n");
        return Answer(200, "via proxy", "Connection: close\r\n");
      },
      nullptr);
  TConfigManager::WriteString("ProxyHost", "127.0.0.1");
  TConfigManager::WriteString("ProxyPort", std::to_string(proxy.Port()));
  TConfigManager::WriteString("ProxyUser", "user");
  TConfigManager::WriteString("ProxyPass", "pa:ss");
  if (!c.auth.empty()) TConfigManager::WriteString("ProxyAuth", c.auth);

  EXPECT_EQ(client.Get("http://target.invalid:8080/doc", "?q=1", body), 200);
  EXPECT_EQ(body.str(), "via proxy");
  const auto seen = proxy.Seen();
  ASSERT_FALSE(seen.empty());
  const std::string& last = seen.back().head;
  EXPECT_EQ(last.substr(0, last.find("\r\n")), "GET http://target.invalid:8080/doc?q=1 HTTP/1.1");
  const std::string header = HeaderValue(last, "Proxy-Authorization");
  if (c.expectedHeaderPrefix.empty())
    EXPECT_EQ(header, "");
  else
    EXPECT_EQ(header.substr(0, c.expectedHeaderPrefix.size()), c.expectedHeaderPrefix) << header;
}

INSTANTIATE_TEST_SUITE_P(Auth, ProxyCases,
                         testing::Values(ProxyCase{"NoneWhenUnset", "", ""},
                                         ProxyCase{"Basic", "BASIC",
                                                   "Basic " + Base64Encode(std::string("user:pa:ss"))},
                                         ProxyCase{"LowerCaseBasicIsNone", "basic", ""},
                                         ProxyCase{"LowerCaseNtlmIsNone", "ntlm", ""},
                                         ProxyCase{"Digest", "DIGEST", "Digest username=\"user\""},
                                         ProxyCase{"Ntlm", "NTLM", "NTLM "}),
                         [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, ProxyKeysAreIgnoredWithoutProxyHost) {
  LoopbackServer proxy([](const std::string&) { return Answer(200, "proxy"); }, nullptr);
  LoopbackServer target([](const std::string&) { return Answer(200, "direct"); }, nullptr);
  TConfigManager::WriteString("ProxyPort", std::to_string(proxy.Port()));
  TConfigManager::WriteString("ProxyUser", "user");
  TConfigManager::WriteString("ProxyAuth", "BASIC");
  EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(target.Port()) + "/", "", body), 200);
  EXPECT_EQ(body.str(), "direct");
  EXPECT_TRUE(proxy.Seen().empty());
}

std::string GetError(HTTPClient& client, const std::string& url) {
  std::ostringstream body;
  try {
    client.Get(url, "", body);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(fetched)";
}

constexpr const char* kRefused =
    "the address is on this machine or a local network, and the destination is not on the allow list";

TEST_F(HttpClientTest, PublicOnlyRefusesEveryFormOfThisMachineOnTheConnectedAddress) {
  LoopbackServer server([](const std::string&) { return Answer(200, "secret"); }, nullptr);
  const std::string port = std::to_string(server.Port());
  client.Addresses = HTTPClient::AddressRule::PublicOnly;
  for (const std::string host :
       {"127.0.0.1", "localhost", "0.0.0.0", "[::ffff:127.0.0.1]", "[::1]", "[::]", "2130706433", "127.1"})
    EXPECT_EQ(GetError(client, "http://" + host + ":" + port + "/secret"), kRefused) << host;
  EXPECT_TRUE(server.Seen().empty());
  client.Addresses = HTTPClient::AddressRule::Any;
  EXPECT_EQ(GetError(client, "http://127.0.0.1:" + port + "/secret"), "(fetched)");
}

TEST_F(HttpClientTest, WithAProxyTheHostIsResolvedAndCheckedBeforeTheProxyIsAsked) {
  LoopbackServer proxy([](const std::string&) { return Answer(200, "via proxy", "Connection: close\r\n"); },
                       nullptr);
  TConfigManager::WriteString("ProxyHost", "127.0.0.1");
  TConfigManager::WriteString("ProxyPort", std::to_string(proxy.Port()));
  client.Addresses = HTTPClient::AddressRule::PublicOnly;
  EXPECT_EQ(GetError(client, "http://localhost:8080/secret"), kRefused);
  EXPECT_EQ(GetError(client, "http://10.1.2.3/secret"), kRefused);
  EXPECT_EQ(GetError(client, "http://[fd00::1]/secret"), kRefused);
  EXPECT_EQ(GetError(client, "http://host.invalid/secret"), "Could not resolve the host name");
  EXPECT_TRUE(proxy.Seen().empty());
  // The proxy's own loopback address is the user's choice: a public destination goes through it.
  EXPECT_EQ(GetError(client, "http://192.0.2.10/doc"), "(fetched)");
  ASSERT_EQ(proxy.Seen().size(), 1u);
}

// A peer that answers a body it never finishes, one byte every 200 ms.
class TricklingServer {
 public:
  TricklingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("trickling server");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char head[4096];
      (void)::recv(client, head, sizeof head, 0);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
      bool ok = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      while (ok && !stop_) {
        ok = ::send(client, "x", 1, MSG_NOSIGNAL) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ::close(client);
    });
  }
  ~TricklingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // serves one connection
};

TEST_F(HttpClientTest, ATransferBelowTheRateFloorEnds) {
  EXPECT_EQ(client.LowSpeedBytes, 1024);
  EXPECT_EQ(client.LowSpeedSeconds, 30);
  TricklingServer server;
  client.LowSpeedSeconds = 2;  // the default floor's rate, over a shorter stretch
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetError(client, "http://127.0.0.1:" + std::to_string(server.Port()) + "/"),
            "the transfer stayed below 1024 bytes a second for 2 s, or the connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, FailuresAreRaisedWithAShortReason) {
  const std::uint16_t closed = FreePort();
  // libcurl's detail (addresses, ports, timings) stays out of the text a page may see.
  EXPECT_EQ(GetError(client, "http://127.0.0.1:" + std::to_string(closed) + "/"),
            "Couldn't connect to server");
  std::atomic<bool> cancel{true};
  client.Cancel = &cancel;
  LoopbackServer slow([](const std::string&) { return Answer(200, "late"); }, nullptr);
  EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(slow.Port()) + "/", "", body),
               std::runtime_error);
}

}  // namespace
}  // namespace velm::test
