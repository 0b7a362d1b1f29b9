// The dispatcher behind the real listener: requests and replies through a TLS WebSocket on loopback.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <set>

#include "app/HandlerTable.h"
#include "certs/CertificateStore.h"
#include "common/Json.h"
#include "protocol/SubscriberManager.h"
#include "server/ServerFixture.h"

namespace velm {
namespace {

using test::WsTestClient;

// Gives each accepted connection a dispatcher of its own, while the desktop and the CA store are
// shared. Tests open pages with Page() and read replies one message at a time with Next().
class EndToEnd : public test::ServerFixture {
 protected:
  void SetUp() override {
    // Every page is kept and gets the agent's dispatcher (site approval has its own tests).
    onAccept = [this](std::shared_ptr<THTTPSServerThread> connection) {
      connection->Accept(CreateSubscriberManager(connection, &desktop, CAStore(), AgentMessageTypes()));
    };
    // Started last: the accept hook must be in place before the first connection can arrive.
    StartServer();
  }
  static std::shared_ptr<const TCertificateStore> CAStore() {
    static std::shared_ptr<const TCertificateStore> store = [] {
      auto s = std::make_shared<TCertificateStore>();
      s->Add(X509Ptr(X509_dup(test::TestCA().certificate.get())), [] {
        EVP_PKEY* key = test::TestCA().privateKey.get();
        // EvpPkeyPtr releases one reference when it goes. The extra one taken here leaves the test
        // CA's own pointer valid; without it the key would be freed twice.
        EVP_PKEY_up_ref(key);
        return EvpPkeyPtr(key);
      }());
      return s;
    }();
    return store;
  }
  std::unique_ptr<WsTestClient> Page() { return OpenWebSocket("/", "https://shop.example"); }
  static std::string Next(WsTestClient& client) {
    auto message = client.ReadMessage();
    // A missing message becomes a marker text, so a comparison fails with a readable difference
    // instead of dereferencing an empty optional.
    return message ? *message : "<connection ended>";
  }
};

TEST_F(EndToEnd, RequestsAndRepliesOverTheWire) {
  auto page = Page();
  // A successful request is answered by two messages, the result and then the end marker; a
  // refused one by a single error. Id 7 is sent as a number and comes back as the string "7", and
  // "Ping" is refused because types are case-sensitive.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"id":"a1","type":"ping"})",
       {R"({"id":"a1","type":"message","data":{"pong":null}})",
        R"({"id":"a1","type":"message","last":true})"}},
      {R"({"type":"ping"})",
       {R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"}},
      {"not json at all",
       {R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"}},
      {std::string(50000, '[') + std::string(50000, ']'),
       {R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})"}},
      {R"({"id":"a2","type":"Ping"})",
       {R"({"id":"a2","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})"}},
      {R"({"id":7,"type":"update"})",
       {R"({"id":"7","type":"message","data":{"result":"Not implemented yet"}})",
        R"({"id":"7","type":"message","last":true})"}},
  };
  for (const auto& [request, replies] : cases) {
    page->SendText(request);
    for (const std::string& reply : replies) EXPECT_EQ(Next(*page), reply) << request.substr(0, 80);
  }
  // Binary requests without a usable header or id.
  page->SendBinary(std::string("cpj\x02", 4) + "PZZABCDEFG");
  // 4 + 10 = 14 bytes is one byte short of the message below, whose last eight characters are
  // taken as its id. Here no id can be read, so the reply carries NO_ID.
  EXPECT_EQ(Next(*page), R"({"id":"NO_ID","type":"error","data":"Error: Malformed message. ID not found"})");
  page->SendBinary(std::string("zzz\x02", 4) + "PZZABCDEFGH");
  EXPECT_EQ(
      Next(*page),
      R"({"id":"ABCDEFGH","type":"error","data":"Error: Malformed message. Operation not supported or invalid message"})");
  // Catches any surplus reply, such as an end marker after an error.
  EXPECT_TRUE(page->Silent(200));
}

TEST_F(EndToEnd, PipelinedRequestsAreEachAnsweredInOrder) {
  auto page = Page();
  constexpr int kRequests = 200;
  // All requests go out before the first reply is read, so they can queue up behind one another.
  for (int i = 0; i < kRequests; ++i) page->SendText(R"({"id":)" + std::to_string(i) + R"(,"type":"ping"})");
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "\"" + std::to_string(i) + "\"";
    ASSERT_EQ(Next(*page), R"({"id":)" + id + R"(,"type":"message","data":{"pong":null}})");
    ASSERT_EQ(Next(*page), R"({"id":)" + id + R"(,"type":"message","last":true})");
  }
}

TEST_F(EndToEnd, SessionCertificateOfEachConnection) {
  auto first = Page();
  auto second = Page();
  std::set<std::string> certificates;
  // The first page is asked twice, so three answers must hold only two distinct certificates.
  for (auto* page : {first.get(), second.get(), first.get()}) {
    page->SendText(R"({"id":"c","type":"session_certificate"})");
    json result = json::parse(Next(*page));
    EXPECT_EQ(Next(*page), R"({"id":"c","type":"message","last":true})");
    const std::string pem = result["data"]["result"]["certificate"];
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(certificate);
    // Checks only the signature against the CA's key, not dates or names. X509_verify returns a
    // negative value on error, hence the comparison with 1.
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(test::TestCA().certificate.get())), 1);
    certificates.insert(pem);
  }
  // One certificate per connection, kept for the connection's life.
  EXPECT_EQ(certificates.size(), 2u);
}

TEST_F(EndToEnd, APageThatLeavesMidRequestDisturbsNoOtherPage) {
  auto leaving = Page();
  auto staying = Page();
  // The certificate is made on a worker while the page goes away.
  leaving->SendText(R"({"id":"c","type":"session_certificate"})");
  leaving->SendText(R"({"id":"f","type":"fonts_list"})");
  leaving->Drop();
  for (int i = 0; i < 3; ++i) {
    staying->SendText(R"({"id":"s","type":"ping"})");
    EXPECT_EQ(Next(*staying), R"({"id":"s","type":"message","data":{"pong":null}})");
    EXPECT_EQ(Next(*staying), R"({"id":"s","type":"message","last":true})");
  }
  auto later = Page();
  later->SendText(R"({"id":"l","type":"session_certificate"})");
  // A new page still gets a certificate, so the abandoned request has not blocked that path. Only
  // the id is compared, because the certificate differs between connections.
  EXPECT_EQ(json::parse(Next(*later))["id"], "l");
  EXPECT_EQ(Next(*later), R"({"id":"l","type":"message","last":true})");
}

}  // namespace
}  // namespace velm
