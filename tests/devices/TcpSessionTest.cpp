// TCP sessions against listeners on loopback that the tests own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/Base64.h"
#include "common/HarUtils.h"
#include "devices/DeviceTestSupport.h"
#include "devices/TcpHandler.h"
#include "server/WhiteListForm.h"

namespace velm {
namespace {

using test::DeviceSessionTest;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 and an ephemeral port.
class Listener {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. As the
  // socket already listens when the constructor returns, a session can connect before Accept is
  // called.
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, backlog) != 0)
      throw std::runtime_error("listen failed");
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    // peer_ is -1 when nothing was accepted or ClosePeer has already run.
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // The same text serves as the entry for Allow and as the name expected in the error messages.
  std::string Destination() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts the session's connection (blocking; the session has connected by then).
  void Accept() {
    // The limit of ten seconds turns a session that does not connect into a failed test; accept4
    // alone would wait without end.
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    // A Listener keeps one peer, so a test with two connections uses two listeners.
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer_, 0);
  }
  void Write(const std::string& bytes) {
    // With MSG_NOSIGNAL a write to a closed connection fails the assertion instead of ending the
    // test program with SIGPIPE.
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Reads until count bytes arrived, the peer closed, or the time-out passed.
  std::string Read(std::size_t count, int timeoutMs = 5000, bool* closed = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      // Takes whatever has arrived, so unlike a Pty read the result can be longer than count;
      // comparing it with the exact text also catches surplus bytes.
      const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Set on an orderly close and on an error alike, but left alone on a time-out, so callers
        // have to start with false.
        if (closed) *closed = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void ClosePeer() {
    ::close(peer_);
    // Keeps the destructor from closing this number again, which could by then belong to another
    // descriptor.
    peer_ = -1;
  }

 private:
  int fd_ = -1, peer_ = -1, port_ = 0;
};

class TcpSessions : public DeviceSessionTest {
 protected:
  // Opens a session to listener (approved) and accepts it; expects "Connected".
  void Connect(const std::string& id, Listener& listener, json extra = json::object()) {
    // Has to come before the request, since a destination that is not allowed is refused without a
    // connection, and Accept would then wait in vain.
    destinations_->Allow(listener.Destination());
    json data{{"address", "127.0.0.1"}, {"port", listener.Port()}};
    data.update(extra);
    Send(id, "tcp", data);
    // Sets the peer that the listener's Write and Read use, so it is needed even though the kernel
    // completes the connection by itself.
    listener.Accept();
    auto envelopes = WaitEnvelopes(id, 1);
    ASSERT_FALSE(envelopes.empty());
    ASSERT_EQ(WithoutId(envelopes[0]), Result({{"result", "Connected"}})) << envelopes[0].dump();
  }
};

TEST_F(TcpSessions, MissingAddressOrPortIsAParametersError) {
  // Covers each member missing and ports on both sides of the valid range: 0 and -1 below it,
  // 70000 above the limit of 65535.
  const json cases[] = {json{{"port", 80}},
                        json{{"address", "127.0.0.1"}},
                        json{{"address", "127.0.0.1"}, {"port", 0}},
                        json{{"address", "127.0.0.1"}, {"port", -1}},
                        json{{"address", "127.0.0.1"}, {"port", 70000}},
                        json{{"address", ""}, {"port", 80}}};
  int n = 0;
  for (const json& data : cases) {
    const std::string id = "p" + std::to_string(n++);
    Send(id, "tcp", data);
    EXPECT_EQ(
        WithoutIds(WaitEnd(id)),
        (std::vector<json>{Error("TCP Comm required parameters were not specified or are invalid"), End()}))
        << data.dump();
  }
}

TEST_F(TcpSessions, ADestinationNotOnTheAllowListIsRefusedWithoutConnecting) {
  // Something really listens here, so the refusal can come from the allow list and not from the
  // network.
  Listener listener;
  Send("1", "tcp", {{"address", "127.0.0.1"}, {"port", listener.Port()}});
  EXPECT_EQ(WithoutIds(WaitEnd("1")),
            (std::vector<json>{Error("Cannot connect to `" + listener.Destination() +
                                     "` because it's not in the allow list."),
                               End()}));
}

// The agent's own check: the site lists of the data directory decide, and nobody is asked.
TEST(TcpDestinations, TheSiteListsApproveDestinations) {
  test::ScopedDataDir data;
  MigrateSiteLists();
  test::WriteFileText(AllowListPath(), "127.0.0.1:4000\r\n*.example.test:*\r\n");
  test::WriteFileText(BlockListPath(), "127.0.0.1:5000\r\n");
  auto check = SiteListDestinationCheck();
  EXPECT_TRUE(check->IsAllowed("127.0.0.1", 4000));
  // Both wildcards are at work: the first stands for "Printer", the second for port 9100.
  EXPECT_TRUE(check->IsAllowed("Printer.example.test", 9100));
  EXPECT_FALSE(check->IsAllowed("127.0.0.1", 5000));  // blocked
  // The host is listed with another port. An entry covers its own port, and what is on neither
  // list is refused.
  EXPECT_FALSE(check->IsAllowed("127.0.0.1", 4001));  // unknown
  // A host that would be read as another one is never checked as that one.
  EXPECT_FALSE(check->IsAllowed("evil.test@127.0.0.1", 4000));
  EXPECT_FALSE(check->IsAllowed("127.0.0.1:4000/", 4000));
  // Replaces the list while the same check object stays in use, so the next line passes only if
  // the check takes up the new content.
  test::WriteFileText(AllowListPath(), "[::1]:4000\r\n");
  // The host is passed bare but listed in brackets, which separate the colons of an IPv6 address
  // from the one before the port.
  EXPECT_TRUE(check->IsAllowed("::1", 4000));
}

TEST_F(TcpSessions, ABurstSpanningManyReadsArrivesAsOneResult) {
  Listener listener;
  Connect("1", listener);
  std::string bytes(20000, 'x');
  // Runs through a to z again and again, ending with "f" at index 19999, so that a lost or
  // misplaced piece changes the text; equal letters would hide a swap.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  listener.Write(bytes);
  auto envelopes = WaitEnvelopes("1", 2);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[1]["data"]["data"], bytes);
}

TEST_F(TcpSessions, MessagesFiftyMillisecondsApartAreOneResultAndTwoHundredApartAreTwo) {
  Listener listener;
  Connect("1", listener);
  // Taken before the first write, so the time that write needs is part of the 50 ms and does not
  // widen the gap between the messages.
  const auto start = std::chrono::steady_clock::now();
  listener.Write("one");
  std::this_thread::sleep_until(start + 50ms);
  listener.Write("two");
  auto envelopes = WaitEnvelopes("1", 2);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[1]["data"]["data"], "onetwo");

  // The first result has arrived by now, so this message starts a new burst.
  listener.Write("three");
  // Taken after the write this time, so the gap is at least 200 ms. Each clock reading errs
  // towards the side its case needs.
  const auto second = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(second + 200ms);
  listener.Write("four");
  envelopes = WaitEnvelopes("1", 4);
  ASSERT_EQ(envelopes.size(), 4u);
  EXPECT_EQ(envelopes[2]["data"]["data"], "three");
  EXPECT_EQ(envelopes[3]["data"]["data"], "four");
}

TEST_F(TcpSessions, BytesThatAreNotUtf8ArriveWithoutLoss) {
  Listener listener;
  Connect("1", listener);
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end: 1 + 2 + 2 + 3 = 8 bytes.
  const std::string bytes("\x00\x80\xffok\xe2\x82\xac", 8);
  listener.Write(bytes);
  auto envelopes = WaitEnvelopes("1", 2);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(Base64Decode(envelopes[1]["data"]["base64"].get<std::string>()),
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // The zero byte is valid UTF-8 and stays; the two invalid bytes grow to three each, which makes
  // 1 + 3 + 3 + 2 + 3 = 12.
  EXPECT_EQ(envelopes[1]["data"]["data"], std::string("\x00\xEF\xBF\xBD\xEF\xBF\xBDok\xe2\x82\xac", 12));
  // Valid UTF-8 stays as it is, without a copy.
  listener.Write("\xe2\x82\xac");
  envelopes = WaitEnvelopes("1", 3);
  ASSERT_EQ(envelopes.size(), 3u);
  // Compares the whole object, so a base64 member would fail it.
  EXPECT_EQ(envelopes[2]["data"], json({{"data", "\xe2\x82\xac"}}));
}

TEST_F(TcpSessions, DataIsSentEmptyDataDoesNothingAndCloseWins) {
  Listener listener;
  Connect("1", listener);
  Send("1", "tcp", {{"data", ""}, {"close", false}});
  Send("1", "tcp", {{"data", "hi"}});
  EXPECT_EQ(listener.Read(2), "hi");
  Send("1", "tcp", {{"data", "X"}, {"close", true}});
  EXPECT_EQ(WithoutIds(WaitEnd("1")), (std::vector<json>{Result({{"result", "Connected"}}), End()}));
  bool closed = false;
  // An empty read alone could also be a time-out. The flag shows that the connection was closed
  // and that "X" was not sent before it.
  EXPECT_EQ(listener.Read(1, 5000, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(TcpSessions, APeerThatClosesEndsTheSessionAfterItsLastBurst) {
  Listener listener;
  Connect("1", listener);
  listener.Write("bye");
  // Closing straight after the write lets the data and the end of the stream reach the session
  // together; the data must still be reported first, and the close is no error.
  listener.ClosePeer();
  auto envelopes = WithoutIds(WaitEnd("1"));
  EXPECT_EQ(envelopes,
            (std::vector<json>{Result({{"result", "Connected"}}), Result({{"data", "bye"}}), End()}));
}

TEST_F(TcpSessions, SessionsAreLimitedAndAClosedOneGivesItsPlaceBack) {
  TDeviceSettings settings;
  settings.MaxSessions = 1;
  // The fixture's manager is stopped before one with room for a single session takes its place.
  // The new one shares destinations_, so Allow keeps working.
  manager_->Shutdown();
  manager_ = Dispatcher(settings, destinations_);
  Listener first, second;
  Connect("1", first);
  // With the destination allowed, the limit is the one reason left for the refusal.
  destinations_->Allow(second.Destination());
  Send("2", "tcp", {{"address", "127.0.0.1"}, {"port", second.Port()}});
  auto refused = WaitEnd("2");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["type"], "error");
  EXPECT_NE(refused[0]["data"].get<std::string>().find("Too many"), std::string::npos);
  Send("1", "tcp", {{"close", true}});
  // The place is known to be free once the end has arrived; connecting earlier could meet the
  // limit again.
  WaitEnd("1");
  Connect("3", second);
}

// A build whose product name begins with "Inkway" offers no device sessions at all.
TEST_F(TcpSessions, InkwayBuildsOfferNoDeviceSessions) {
  // The branding is shared by the whole program, so it is saved here and put back at the end. The
  // checks in between use EXPECT, which goes on after a failure and so reaches that last line.
  const Branding saved = GetBranding();
  Branding inkway = saved;
  inkway.ProductName = "Inkway Agent";
  SetBranding(inkway);
  Listener listener;
  // Rules out the allow list as the cause, so the TCP request can fail just because of the product
  // name.
  destinations_->Allow(listener.Destination());
  const std::pair<const char*, json> requests[] = {
      {"tcp", json{{"address", "127.0.0.1"}, {"port", listener.Port()}}},
      {"serial", json{{"port", "COM1"},
                      {"baud_rate", 9600},
                      {"data_bits", 0},
                      {"flow_control", 0},
                      {"parity", 0},
                      {"stop_bits", 0}}},
      {"scan_job", json{{"scanner_name", "test:0"}, {"resolution", 50}}},
  };
  for (const auto& [type, data] : requests) {
    Send(type, type, data);
    EXPECT_EQ(WithoutIds(WaitEnd(type)),
              (std::vector<json>{Error("Feature not supported for Inkway"), End()}))
        << type;
  }
  SetBranding(saved);
}

TEST_F(TcpSessions, ARefusedConnectionIsReportedWithItsErrorCode) {
  int port;
  {
    // Borrows a free port number: the listener is destroyed at the end of the block, after which
    // nothing listens on that port and Linux answers with ECONNREFUSED, 111.
    Listener closed;
    port = closed.Port();
  }
  const std::string destination = "127.0.0.1:" + std::to_string(port);
  destinations_->Allow(destination);
  Send("1", "tcp", {{"address", "127.0.0.1"}, {"port", port}});
  EXPECT_EQ(WithoutIds(WaitEnd("1")),
            (std::vector<json>{Error("Could not connect to `" + destination + "` - Error: 111"), End()}));
}

TEST_F(TcpSessions, AConnectionThatIsNeverAnsweredTimesOut) {
  // A listener whose accept queue is full drops further connection attempts unanswered.
  Listener listener(0);
  std::vector<int> fillers;
  // With a backlog of 0 the queue is full after very few connections, and nothing here accepts
  // any. The sockets do not block, because a connect that gets no answer would otherwise hold up
  // the test itself.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // They stay open until the end, so that the queue remains full during the session's attempt.
    fillers.push_back(fd);
  }
  destinations_->Allow(listener.Destination());
  const auto start = std::chrono::steady_clock::now();
  // Sent directly and not through Connect, which would call Accept and make room in the queue.
  Send("1", "tcp", {{"address", "127.0.0.1"}, {"port", listener.Port()}, {"timeout", 500}});
  auto envelopes = WithoutIds(WaitEnd("1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 110 is ETIMEDOUT on Linux, so a time-out reads like the system's own error.
  EXPECT_EQ(envelopes,
            (std::vector<json>{Error("Could not connect to `" + listener.Destination() + "` - Error: 110"),
                               End()}));
  // Shows that the session did wait and did not fail early; the 50 ms below the requested 500
  // allow for inexact timers.
  EXPECT_GE(elapsed, 450ms);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace velm
