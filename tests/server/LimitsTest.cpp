// What bounds a page, a network peer or another local user: where the server listens, instance
// announcements, message and frame sizes, pages that do not read, stalled handshakes, spool leftovers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "server/ServerFixture.h"
#include "server/WhiteListForm.h"

namespace velm::test {
namespace {

const std::string kOrigin = "http://localhost:8000";

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// The first IPv4 address of this machine that is not loopback; empty when there is none.
std::string OtherAddress() {
  std::string address;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) address = text;
  }
  ::freeifaddrs(list);
  return address;
}

bool CanConnect(const std::string& host, std::uint16_t port) {
  try {
    WsTestClient client(port, 2000, host);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string MyUserName() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

// ---- Where the server listens --------------------------------------------------------------------------

TEST_F(ServerFixture, ListensOnLoopbackOnlyUnlessListenAddressSaysOtherwise) {
  const std::string other = OtherAddress();
  StartServer();
  ASSERT_TRUE(CanConnect("127.0.0.1", port));
  // ::1 where the system has IPv6.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback6{};
  loopback6.sin6_family = AF_INET6;
  loopback6.sin6_addr = in6addr_loopback;
  const bool ipv6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) == 0;
  if (probe >= 0) ::close(probe);
  if (ipv6) {
    EXPECT_TRUE(CanConnect("::1", port));
  }
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  EXPECT_FALSE(CanConnect(other, port)) << other;

  listener->Terminate();
  listener.reset();
  loop.reset();
  listenAddress = "0.0.0.0";
  StartServer();
  EXPECT_TRUE(CanConnect(other, port));
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
}

TEST_F(ServerFixture, ListenAddressThatIsNotAnAddressStopsTheStart) {
  listenAddress = "not an address";
  loop = std::make_unique<MainLoop>();
  listener = std::make_unique<THTTPSServerListeningThread>(FreePort());
  TListenerSettings settings;
  settings.ServerCertificates = TestServerStore();
  settings.loop = loop.get();
  settings.ListenAddress = listenAddress;
  settings.SpoolDirectory = spool.Path();
  listener->Configure(std::move(settings));
  EXPECT_THROW(listener->Start(), std::runtime_error);
}

// ---- Instance announcements ----------------------------------------------------------------------------

class AnnouncementTest : public ServerFixture {
 protected:
  // The announcement as another instance sends it: no Origin; closed without a response.
  void Announce(const std::string& query, std::vector<std::string> headers = {}) {
    auto client = Connect();
    EXPECT_EQ(client->Upgrade("/setVELMInstance?" + query, headers), 0) << query;
  }
  std::vector<std::pair<std::string, std::int32_t>> Entries() { return listener->Instances().Snapshot(); }
};

TEST_F(AnnouncementTest, OnlyTheAnnouncedUsersOwnProcessRegistersAndRenewsItsPort) {
  StartServer();
  const std::string me = MyUserName();
  Announce("user=" + me + "&port=40001");
  Announce("user=" + me + "&port=40003");
  // Another user's name from this process: its owner is not that user.
  Announce("user=nobody&port=40004");
  Announce("user=no-such-user-here&port=40005");
  using Entry = std::pair<std::string, std::int32_t>;
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"alice", port}, {me, 40003}}));
  auto client = OpenWebSocket("/x/getInstances", "http://unknown.example");
  EXPECT_EQ(client->ReadMessage(), "{\"instances\":[{\"user\":\"alice\",\"port\":" + std::to_string(port) +
                                       "},{\"user\":\"" + me + "\",\"port\":40003}]}");
}

TEST_F(AnnouncementTest, AliasesOfAUidShareOneCanonicalEntry) {
  StartServer();
  const std::string me = MyUserName();
  const std::string uid = std::to_string(::geteuid());
  Announce("user=" + uid + "&port=40011");
  Announce("user=0" + uid + "&port=40012");
  Announce("user=00" + uid + "&port=40013");
  Announce("user=" + me + "&port=40014");
  Announce("user=000" + uid + "&port=40015");
  using Entry = std::pair<std::string, std::int32_t>;
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"alice", port}, {me, 40015}}));
}

TEST_F(AnnouncementTest, ARequestWithAnOriginIsNeverAnAnnouncement) {
  StartServer();
  AllowSite("localhost:8000");
  auto client = Connect();
  // A page (through the browser) asks for the announcement path: an ordinary page connection.
  EXPECT_EQ(client->Upgrade("/setVELMInstance?user=" + MyUserName() + "&port=40001", {"Origin: " + kOrigin}),
            101);
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(AnnouncementTest, TheOwnEntryIsNeverOverwritten) {
  userName = MyUserName();
  StartServer();
  Announce("user=" + userName + "&port=40001");
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].second, port);
}

TEST_F(AnnouncementTest, PortsOutsideOneTo65535AndMalformedQueriesRegisterNothing) {
  StartServer();
  const std::string me = MyUserName();
  for (const std::string query :
       {"user=" + me + "&port=0", "user=" + me + "&port=65536", "user=" + me + "&port=-1",
        "user=" + me + "&port=12x", "user=" + me + "&port=", "user=" + me, std::string()})
    Announce(query);
  EXPECT_EQ(Entries().size(), 1u);
  Announce("user=" + me + "&port=65535");
  EXPECT_EQ(Entries().size(), 2u);
}

TEST(InstanceRegistry, NamesAndEntriesAreCapped) {
  TInstanceRegistry registry;
  registry.RegisterOwn("me", 1);
  EXPECT_EQ(registry.RegisterInstance(1000, "me", 2), TInstanceRegistry::Result::OwnEntry);
  EXPECT_EQ(registry.RegisterInstance(1000, "", 2), TInstanceRegistry::Result::BadName);
  EXPECT_EQ(registry.RegisterInstance(1000, std::string(TInstanceRegistry::kMaxNameLength + 1, 'x'), 2),
            TInstanceRegistry::Result::BadName);
  for (std::uint32_t i = 1; i < TInstanceRegistry::kMaxEntries; ++i)
    EXPECT_EQ(registry.RegisterInstance(i, "u" + std::to_string(i), 2),
              TInstanceRegistry::Result::Registered);
  EXPECT_EQ(registry.RegisterInstance(5000, "one too many", 2), TInstanceRegistry::Result::Full);
  // A known uid still renews its port.
  EXPECT_EQ(registry.RegisterInstance(1, "u1", 3), TInstanceRegistry::Result::Registered);
  EXPECT_EQ(registry.Snapshot().size(), TInstanceRegistry::kMaxEntries);
  EXPECT_EQ(registry.Snapshot()[0], (std::pair<std::string, std::int32_t>{"me", 1}));
}

TEST(InstanceRegistry, OneUsersAnnouncementsNeverPushOutAnotherUsersEntry) {
  TInstanceRegistry registry;
  registry.RegisterOwn("me", 1);
  EXPECT_EQ(registry.RegisterInstance(2000, "bob", 40001), TInstanceRegistry::Result::Registered);
  // However many names one uid announces, it keeps one entry: the last one.
  for (std::size_t i = 0; i < 2 * TInstanceRegistry::kMaxEntries; ++i)
    EXPECT_EQ(
        registry.RegisterInstance(1000, "alias" + std::to_string(i), static_cast<std::int32_t>(50000 + i)),
        TInstanceRegistry::Result::Registered);
  using Entry = std::pair<std::string, std::int32_t>;
  EXPECT_EQ(registry.Snapshot(), (std::vector<Entry>{{"me", 1}, {"bob", 40001}, {"alias511", 50511}}));
  EXPECT_EQ(registry.RegisterInstance(3000, "carol", 40003), TInstanceRegistry::Result::Registered);
  EXPECT_EQ(registry.Snapshot().size(), 4u);
}

TEST_F(AnnouncementTest, AnnouncementFromAnotherMachineIsIgnored) {
  const std::string other = OtherAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  listenAddress = "0.0.0.0";
  StartServer();
  WsTestClient client(port, 10000, other);
  client.Handshake();
  EXPECT_EQ(client.Upgrade("/setVELMInstance?user=" + MyUserName() + "&port=1", {}), 0);
  EXPECT_EQ(Entries().size(), 1u);
}

// ---- Input limits --------------------------------------------------------------------------------------

class InputLimitTest : public ServerFixture {
 protected:
  void SetUp() override {
    StartServer();
    AllowSite("localhost:8000");
  }
  std::unique_ptr<WsTestClient> Kept() {
    auto client = OpenWebSocket("/", kOrigin);
    EXPECT_TRUE(client->ReadMessage());  // the greeting
    return client;
  }
  std::shared_ptr<Connection> FirstConnection() {
    EXPECT_TRUE(recording->Wait([&] { return recording->created == 1; }));
    std::lock_guard lock(recording->mutex);
    return recording->connections.empty() ? nullptr : recording->connections[0].lock();
  }
  void ExpectOthersServed() {
    auto fresh = Kept();
    fresh->SendText("echo:alive");
    EXPECT_EQ(fresh->ReadMessage(), "alive");
  }
};

TEST_F(InputLimitTest, ConnectionsWithoutADispatcherSpoolNothing) {
  auto client = OpenWebSocket("/getClientAppInfo", kOrigin);
  ASSERT_TRUE(client->ReadMessage());
  // Half a binary message, then a ping: the pong shows the half was read.
  client->SendFrame(2, Pattern(30000, 1), false);
  client->SendFrame(9, "after");
  const auto pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(SpoolFiles().empty());
  // A message larger than such a connection takes is refused.
  // (Refused at the frame header: only its first bytes are sent, so that no write races the close.)
  client->BeginFrame(0, true, 100000);
  client->WritePayload("abc", 3);
  EXPECT_EQ(client->WaitClosed().code, 1009);
}

TEST_F(ServerFixture, SpoolingStopsAtTheFreeSpaceFloorAndThePageIsToldWhy) {
  // A floor this disk cannot keep: the first bytes of a binary message cross it.
  spoolKeepFree = std::filesystem::space(spool.Path()).available + (std::uint64_t(1) << 40);
  StartServer();
  AllowSite("localhost:8000");
  auto client = OpenWebSocket("/", kOrigin);
  ASSERT_TRUE(client->ReadMessage());
  client->SendFrame(2, std::string(1000, 'x'));
  const WsClose close = client->WaitClosed();
  EXPECT_EQ(close.code, 1011);
  EXPECT_TRUE(close.reason.starts_with("Not enough free disk space for the message (the agent keeps ")) << close.reason;
  EXPECT_TRUE(SpoolFiles().empty());
  // Other pages are served; their text messages need no spool.
  auto other = OpenWebSocket("/", kOrigin);
  ASSERT_TRUE(other->ReadMessage());
  other->SendText("echo:alive");
  EXPECT_EQ(other->ReadMessage(), "alive");
}

TEST_F(InputLimitTest, OversizedBinaryMessagesAndTopBitLengthsAreRefusedBeforeSpooling) {
  struct Case {
    const char* name;
    std::uint64_t length;
  };
  for (const Case& c : {Case{"over the binary message limit", (std::uint64_t(1) << 32) + 64 * 1024 + 1},
                        Case{"top bit set", std::uint64_t(1) << 63}, Case{"all ones", ~std::uint64_t(0)}}) {
    auto client = Kept();
    client->BeginFrame(2, true, c.length);
    client->WritePayload("abc", 3);
    const WsClose close = client->WaitClosed();
    EXPECT_TRUE(close.code == 1009 || close.code == 1002 || close.dropped) << c.name << ": " << close.code;
    EXPECT_TRUE(SpoolFiles().empty()) << c.name;
  }
  ExpectOthersServed();
}

TEST_F(InputLimitTest, APageThatReadsNothingIsClosedOnceItsUnsentRepliesPassTheBound) {
  auto client = Kept();
  std::shared_ptr<Connection> connection = FirstConnection();
  ASSERT_TRUE(connection);
  // 100 MiB of replies that the page does not read: past the 64 MiB bound the connection closes.
  const std::vector<std::uint8_t> reply(1 << 20, 'r');
  for (int i = 0; i < 100; ++i) connection->SendBinary(reply);
  const WsClose close = client->WaitClosed();
  EXPECT_EQ(close.code, 1008);
  ExpectOthersServed();
}

TEST_F(InputLimitTest, OneReplyLargerThanTheBoundStillLeavesWithItsEndMarker) {
  auto client = Kept();
  std::shared_ptr<Connection> connection = FirstConnection();
  ASSERT_TRUE(connection);
  const std::string big = Pattern(80 << 20, 3);
  connection->SendBinary(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
  connection->SendText("end");
  EXPECT_TRUE(client->ReadMessage() == big);
  EXPECT_EQ(client->ReadMessage(), "end");
}

TEST_F(InputLimitTest, APageThatDoesNotReadItsRepliesIsNotReadEither) {
  auto client = Kept();
  // A small receive window: what the page does not read stays in the agent rather than in this socket.
  const int window = 64 * 1024;
  ASSERT_EQ(::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  // 48 requests of 256 KiB each echoed back: 12 MiB of replies, of which the kernel holds at most about
  // 4 MiB (the agent's send buffer); reading stops once 4 MiB more wait in the agent.
  constexpr int kRequests = 48;
  const std::string payload(256 * 1024, 'e');
  for (int i = 0; i < kRequests; ++i) client->SendText("echo:" + std::to_string(i) + payload);
  ASSERT_TRUE(recording->Wait([&] { return recording->texts.size() >= 8; }));
  EXPECT_FALSE(
      recording->Wait([&] { return recording->texts.size() == kRequests; }, std::chrono::milliseconds(1000)));
  // Once the page reads, everything is answered in order.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(client->ReadMessage(), std::to_string(i) + payload) << i;
}

// ---- Handshakes and connections per address ------------------------------------------------------------

TEST_F(ServerFixture, StalledHandshakesGiveWayToNewClients) {
  maxHandshakesPerAddress = 8;
  StartServer();
  AllowSite("localhost:8000");
  EXPECT_EQ(TListenerSettings{}.HandshakeTimeout, std::chrono::seconds(10));
  // 40 clients that connect and never start TLS: the oldest are dropped as new ones arrive.
  std::vector<std::unique_ptr<WsTestClient>> stalled;
  for (int i = 0; i < 40; ++i) stalled.push_back(std::make_unique<WsTestClient>(port));
  auto client = OpenWebSocket("/", kOrigin);
  EXPECT_TRUE(client->ReadMessage());
  EXPECT_LE(listener->ConnectionCount(), 8u + 1u);
  int dropped = 0;
  for (auto& s : stalled) {
    char byte;
    if (::recv(s->Fd(), &byte, 1, MSG_DONTWAIT) == 0) ++dropped;
  }
  EXPECT_GE(dropped, 40 - 8 - 1);
}

// Stalled handshakes from many loopback source addresses, each below the bound of its address: all of them
// together are bounded too, the oldest giving way.
TEST_F(ServerFixture, StalledHandshakesFromManyAddressesAreBoundedTogether) {
  maxHandshakes = 16;
  StartServer();
  AllowSite("localhost:8000");
  EXPECT_EQ(TListenerSettings{}.MaxHandshakes, 1024u);
  std::vector<int> stalled;
  for (int i = 0; i < 60; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002 + i);  // 127.0.0.2 and on: an address each
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    stalled.push_back(fd);
  }
  // A page still gets through, and the server holds no more than the bound of the stalled ones.
  auto client = OpenWebSocket("/", kOrigin);
  EXPECT_TRUE(client->ReadMessage());
  EXPECT_LE(listener->ConnectionCount(), 16u + 1u);
  int dropped = 0;
  for (int fd : stalled) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++dropped;
    ::close(fd);
  }
  EXPECT_GE(dropped, 60 - 16 - 1);
}

TEST_F(ServerFixture, ConnectionsPerAddressAreCapped) {
  maxConnectionsPerAddress = 3;
  StartServer();
  AllowSite("localhost:8000");
  std::vector<std::unique_ptr<WsTestClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(OpenWebSocket("/", kOrigin));
    EXPECT_TRUE(open.back()->ReadMessage());
  }
  auto refused = std::make_unique<WsTestClient>(port);
  EXPECT_THROW(refused->Handshake(TestCAPem()), std::runtime_error);
  open.pop_back();
  // The place is free again once the server has seen the end of a connection.
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return listener->ConnectionCount() == 2; }));
  auto again = OpenWebSocket("/", kOrigin);
  EXPECT_TRUE(again->ReadMessage());
}

// ---- Spool files ---------------------------------------------------------------------------------------

TEST_F(ServerFixture, SpoolFilesLeftByACrashAreRemovedAtStart) {
  std::ofstream(spool.Path() / "spool-AbC123") << "an upload of a previous run";
  std::ofstream(spool.Path() / "keep.txt") << "not a spool file";
  StartServer();
  EXPECT_FALSE(std::filesystem::exists(spool.Path() / "spool-AbC123"));
  EXPECT_TRUE(std::filesystem::exists(spool.Path() / "keep.txt"));
}

}  // namespace
}  // namespace velm::test
