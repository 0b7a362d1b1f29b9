// A real TLS handshake on loopback: a client that trusts only the CA copy accepts the server certificate
// for localhost and 127.0.0.1, and nothing else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "CertTestSupport.h"

namespace velm {
namespace {

// Listens on 127.0.0.1 (a free port) and completes one TLS handshake with the server certificate.
class TlsServer {
 public:
  explicit TlsServer(const TCertificateEntry& server) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_.get(), server.certificate.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), server.privateKey.get());
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), client);
      if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
      close(client);
    });
  }
  ~TlsServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  SslCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Connects to port trusting only caFile and checking the server for host (a name or an IPv4 address);
// returns the verification result (X509_V_OK when trusted).
long Handshake(int port, const std::filesystem::path& caFile, const std::string& host) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (IsIPv4Address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_set_fd(ssl.get(), fd);
  const int ok = SSL_connect(ssl.get());
  const long result = SSL_get_verify_result(ssl.get());
  if (ok == 1) SSL_shutdown(ssl.get());
  close(fd);
  return ok == 1 ? result : (result == X509_V_OK ? -1 : result);
}

TEST(CertificateTls, ClientTrustingOnlyTheCACopyAcceptsTheServer) {
  // A refused handshake makes the server write to a closed socket.
  signal(SIGPIPE, SIG_IGN);
  test::ScopedAgentEnvironment env;
  const TCertificateEntry& ca = test::SharedTestCA();
  CreatePrivateDirectories(GetCADir());
  ASSERT_TRUE(WriteCertificatePem(ca.certificate.get(), GetCACertificateCopyPath()));
  test::WriteFileText(GetSANListPath(), "myhost.local\n");
  const TCertificateEntry server = GenerateServerCertificate(ca);

  struct Case {
    const char* host;
    long expected;
  } cases[] = {{"localhost", X509_V_OK},
               {"127.0.0.1", X509_V_OK},
               {"myhost.local", X509_V_OK},
               {"example.com", X509_V_ERR_HOSTNAME_MISMATCH},
               {"127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH}};
  for (const Case& c : cases) {
    TlsServer tls(server);
    EXPECT_EQ(Handshake(tls.Port(), GetCACertificateCopyPath(), c.host), c.expected) << c.host;
  }

  // Another CA's copy does not make the server trusted.
  const TCertificateEntry other = CreateCertificateAuthority(2048);
  const auto otherFile = env.Root() / "other_ca.cer";
  ASSERT_TRUE(WriteCertificatePem(other.certificate.get(), otherFile));
  TlsServer tls(server);
  EXPECT_EQ(Handshake(tls.Port(), otherFile, "localhost"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

}  // namespace
}  // namespace velm
