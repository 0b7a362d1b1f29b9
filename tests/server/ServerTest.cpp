// The listener and its connections against real TLS WebSocket clients on loopback.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "app/HeadlessDesktop.h"
#include "common/HarUtils.h"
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

// The greeting is the first message of every kept connection.
void ExpectGreeting(WsTestClient& client) {
  const std::optional<std::string> message = client.ReadMessage();
  ASSERT_TRUE(message);
  const auto j = nlohmann::json::parse(*message);
  EXPECT_EQ(j, (nlohmann::json{{"version", GetVersion()}, {"connection", "CONNECTED"}}));
  EXPECT_EQ(message->find("\"version\""), 1u) << "version comes first: " << *message;
}

// ---- Origin and request target, seen by a recording acceptance handler --------------------------------

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> requests;  // path, origin
};

class OriginTest : public ServerFixture {
 protected:
  void SetUp() override {
    onAccept = [seen = seen_](std::shared_ptr<THTTPSServerThread> connection) {
      {
        std::lock_guard lock(seen->mutex);
        seen->requests.emplace_back(connection->Path(), connection->Origin());
        seen->changed.notify_all();
      }
      connection->SendText("accepted");
      connection->Accept(nullptr);
    };
    StartServer();
  }
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard lock(seen_->mutex);
    return seen_->requests;
  }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

struct OriginCase {
  const char* name;
  std::vector<std::string> headers;
  std::string target;
  bool upgraded;
  std::string origin;  // as the acceptance handler sees it
  std::string path;
};

class OriginCases : public OriginTest, public testing::WithParamInterface<OriginCase> {};

TEST_P(OriginCases, OriginHeaderDecidesWhetherTheUpgradeHappens) {
  const OriginCase& c = GetParam();
  auto client = Connect();
  const int status = client->Upgrade(c.target, c.headers);
  if (!c.upgraded) {
    // Closed right after the headers, without any HTTP response and without asking the handler.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Requests().empty());
    return;
  }
  ASSERT_EQ(status, 101);
  EXPECT_EQ(client->ReadMessage(), "accepted");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, c.origin);
  EXPECT_EQ(requests[0].first, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, OriginCases,
    testing::Values(
        OriginCase{"Plain", {"Origin: http://localhost:8000"}, "/", true, "http://localhost:8000", "/"},
        OriginCase{"Missing", {}, "/", false, "", ""},
        OriginCase{"LowerCaseNameIsNotRecognised", {"origin: http://localhost:8000"}, "/", false, "", ""},
        OriginCase{"SpacesTrimmedColonKept",
                   {"Origin:     https://shop.example:8443   "},
                   "/",
                   true,
                   "https://shop.example:8443",
                   "/"},
        OriginCase{"FirstOfTwoWins",
                   {"Origin: http://first:1", "Origin: http://second:2"},
                   "/",
                   true,
                   "http://first:1",
                   "/"},
        OriginCase{"EmptyValueCountsAsMissing", {"Origin:   "}, "/", false, "", ""},
        OriginCase{"TargetKeptAsReceived",
                   {"Origin: null"},
                   "/a%20b/getInstances?x=1",
                   true,
                   "null",
                   "/a%20b/getInstances?x=1"},
        OriginCase{"AbsoluteTargetGivesItsDirectory",
                   {"Origin: null"},
                   "http://localhost/dir/doc?q",
                   true,
                   "null",
                   "/dir/"}),
    [](const testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

TEST_F(OriginTest, PlainRequestWithOriginGetsNoResponse) {
  auto client = Connect();
  client->SendRaw("GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:8000\r\n\r\n");
  EXPECT_TRUE(client->WaitClosed().dropped);
  EXPECT_TRUE(Requests().empty());
}

// ---- Messages ------------------------------------------------------------------------------------------

class MessageTest : public ServerFixture {
 protected:
  void SetUp() override {
    StartServer();
    AllowSite("localhost:8000");
  }
  std::unique_ptr<WsTestClient> Kept() {
    auto client = OpenWebSocket("/", kOrigin);
    ExpectGreeting(*client);
    return client;
  }
  // The first kept connection, as its dispatcher holds it.
  std::shared_ptr<Connection> FirstConnection() {
    EXPECT_TRUE(recording->Wait([&] { return recording->created == 1; }));
    std::lock_guard lock(recording->mutex);
    return recording->connections.empty() ? nullptr : recording->connections[0].lock();
  }
};

TEST_F(MessageTest, BinaryInThreeFragmentsArrivesOnceWhole) {
  auto client = Kept();
  const std::string a = Pattern(70000, 1), b = Pattern(5, 2), c = Pattern(200000, 3);
  client->SendFrame(2, a, false);
  client->SendFrame(0, b, false);
  client->SendFrame(0, c, true);
  client->SendText("echo:after");  // the reply proves the binary message was handled before it
  EXPECT_EQ(client->ReadMessage(), "after");

  std::lock_guard lock(recording->mutex);
  ASSERT_EQ(recording->binaries.size(), 1u);
  EXPECT_EQ(recording->binaries[0].size(), a.size() + b.size() + c.size());
  EXPECT_TRUE(recording->binaries[0] == a + b + c);
  // The file belonged to the dispatcher, which dropped it.
  EXPECT_FALSE(std::filesystem::exists(recording->binaryFiles[0]));
}

TEST_F(MessageTest, TwoBinaryMessagesDoNotShareBytes) {
  auto client = Kept();
  const std::string first = Pattern(300000, 7), second = "tiny";
  client->SendBinary(first);
  client->SendBinary(second);
  client->SendBinary("");  // empty: not delivered
  client->SendText("echo:done");
  EXPECT_EQ(client->ReadMessage(), "done");
  std::lock_guard lock(recording->mutex);
  ASSERT_EQ(recording->binaries.size(), 2u);
  EXPECT_TRUE(recording->binaries[0] == first);
  EXPECT_EQ(recording->binaries[1], second);
  EXPECT_NE(recording->binaryFiles[0], recording->binaryFiles[1]);
}

TEST_F(MessageTest, TextInTwoFramesIsOneMessageAndEmptyTextIsDropped) {
  auto client = Kept();
  client->SendFrame(1, "{\"id\":\"1\",", false);
  client->SendFrame(9, "ping-in-between");  // control frames may come between fragments
  client->SendFrame(0, "\"type\":\"ping\"}", true);
  client->SendText("");
  client->SendText("echo:x");
  EXPECT_EQ(client->ReadMessage(), "x");
  std::lock_guard lock(recording->mutex);
  EXPECT_EQ(recording->texts, (std::vector<std::string>{"{\"id\":\"1\",\"type\":\"ping\"}", "echo:x"}));
}

TEST_F(MessageTest, ReceivingStatusWhileABinaryMessageArrives) {
  auto client = Kept();
  client->SendFrame(2, Pattern(1000, 1), false);
  ASSERT_TRUE(desktop.WaitForStatus(ServerStatus::Receiving, 1));
  client->SendFrame(0, Pattern(1000, 2), true);
  ASSERT_TRUE(desktop.WaitForStatus(ServerStatus::Running, 2));
  const auto statuses = desktop.Statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].first, ServerStatus::Waiting);
  EXPECT_EQ(statuses[0].second, "Waiting for port " + std::to_string(listener->Port()) + " to be ready...");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(statuses[1].second, "WebSocket server running on " + std::to_string(port) + " (" + host + ")");
  EXPECT_EQ(statuses[2].first, ServerStatus::Receiving);
  EXPECT_EQ(statuses[2].second, "Downloading data...");
  EXPECT_EQ(statuses[3].first, ServerStatus::Running);
}

TEST_F(MessageTest, SendsFromManyThreadsArriveInOrderPerThread) {
  auto client = Kept();
  std::shared_ptr<Connection> connection = FirstConnection();
  ASSERT_TRUE(connection);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0)
          connection->SendBinary(std::vector<std::uint8_t>{static_cast<std::uint8_t>(t), 0xff});
        else
          connection->SendText(std::to_string(t) + ":" + std::to_string(i));
      }
    });
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const std::optional<std::string> message = client->ReadMessage();
    ASSERT_TRUE(message);
    int t = 0, i = 0;
    if (message->size() == 2) {  // binary; every text is at least "t:i"
      t = (*message)[0];
      i = next[t];
      ASSERT_EQ(i % 3, 0);
    } else {
      ASSERT_EQ(std::sscanf(message->c_str(), "%d:%d", &t, &i), 2) << *message;
    }
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST_F(MessageTest, WritesStayIntactWhileReadsCompleteOnAFullSocket) {
  auto client = Kept();
  std::shared_ptr<Connection> connection = FirstConnection();
  ASSERT_TRUE(connection);
  // The large message fills the socket; the small ones then wait for it to drain while the page's own
  // messages keep arriving, so reads complete while writes are pending.
  const std::string big = Pattern(16 << 20, 5);
  connection->SendBinary(std::vector<std::uint8_t>(big.begin(), big.end()));
  connection->SendText("small-1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) client->SendText("echo:reply-" + std::to_string(i));
  connection->SendText("small-2");
  EXPECT_TRUE(client->ReadMessage() == big);
  EXPECT_EQ(client->ReadMessage(), "small-1");
  std::vector<std::string> rest;
  for (int i = 0; i < 21; ++i) rest.push_back(client->ReadMessage().value_or("(closed)"));
  std::vector<std::string> replies;
  for (const std::string& m : rest)
    if (m != "small-2") replies.push_back(m);
  ASSERT_EQ(replies.size(), 20u) << "small-2 missing or doubled";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(replies[i], "reply-" + std::to_string(i));
}

TEST_F(MessageTest, PongDuringALargeWriteLandsBetweenWholeFrames) {
  auto client = Kept();
  std::shared_ptr<Connection> connection = FirstConnection();
  ASSERT_TRUE(connection);
  // A message above 64 KiB has the 8-byte length form; the page's ping is answered while it still waits.
  const std::string big = Pattern(8 << 20, 7);
  connection->SendBinary(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
  connection->SendText("after");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client->SendFrame(9, "are you there");
  std::vector<WsFrame> frames;
  for (int i = 0; i < 3; ++i) {
    auto frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  ASSERT_EQ(frames[0].opcode, 2);
  EXPECT_TRUE(frames[0].payload == big);
  const bool pongFirst = frames[1].opcode == 10;
  const WsFrame& pong = frames[pongFirst ? 1 : 2];
  const WsFrame& after = frames[pongFirst ? 2 : 1];
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "are you there");
  EXPECT_EQ(after.opcode, 1);
  EXPECT_EQ(after.payload, "after");
}

TEST_F(MessageTest, EndOfConnectionReleasesTheDispatcherAndHalfMessages) {
  auto client = Kept();
  client->SendFrame(2, Pattern(100000, 4), false);
  ASSERT_TRUE(desktop.WaitForStatus(ServerStatus::Receiving, 1));
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return SpoolFiles().size() == 1; }));
  client->Drop();  // stops mid-message
  ASSERT_TRUE(recording->Wait([&] { return recording->shutdowns == 1 && recording->destroyed == 1; }));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(desktop.WaitForStatus(ServerStatus::Running, 2));
  std::weak_ptr<Connection> connection;
  {
    std::lock_guard lock(recording->mutex);
    EXPECT_TRUE(recording->binaries.empty());
    connection = recording->connections[0];
  }
  // The session itself goes once the I/O thread has left its last handler.
  for (int i = 0; i < 1000 && !connection.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(connection.expired());
}

TEST_F(MessageTest, QuietConnectionStaysOpen) {
  auto client = Kept();
  EXPECT_TRUE(client->Silent(1500));
  client->SendText("echo:still here");
  EXPECT_EQ(client->ReadMessage(), "still here");
}

// ---- Acceptance: information paths, site lists, the question, refusal ----------------------------------

class AcceptanceTest : public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(AcceptanceTest, ClientAppInfoIsTheOnlyMessage) {
  auto client = OpenWebSocket("/getClientAppInfo", "http://unknown.example");
  const std::optional<std::string> message = client->ReadMessage();
  ASSERT_TRUE(message);
  utsname name{};
  ::uname(&name);
  EXPECT_EQ(nlohmann::json::parse(*message),
            (nlohmann::json{{"version", GetVersion()}, {"os", "Linux"}, {"arch", name.machine}}));
  client->SendText("echo:nobody answers");
  EXPECT_TRUE(client->Silent(500));
  EXPECT_TRUE(desktop.AskedSites().empty());
  std::lock_guard lock(recording->mutex);
  EXPECT_EQ(recording->created, 0);
}

// Announcements and the instance listing: LimitsTest.cpp.

TEST_F(AcceptanceTest, AllowedSiteGetsGreetingThenItsDispatcher) {
  AllowSite("*.example:*");
  auto client = OpenWebSocket("/", "https://shop.example:8443");
  ExpectGreeting(*client);
  client->SendText("echo:hello");
  EXPECT_EQ(client->ReadMessage(), "hello");
  EXPECT_TRUE(desktop.AskedSites().empty());
}

TEST_F(AcceptanceTest, ARefusedPagesLargeMessageEndsTheConnectionInsteadOfBeingRead) {
  BlockSite("evil.example");
  auto client = OpenWebSocket("/", "http://evil.example");
  const std::uint64_t length = std::uint64_t(1) << 32;
  client->BeginFrame(2, true, length);
  const std::string piece(1 << 16, 'x');
  std::uint64_t sent = 0;
  try {
    for (; sent < length; sent += piece.size()) client->WritePayload(piece.data(), piece.size());
  } catch (const std::exception&) {
    // the agent closed the connection
  }
  EXPECT_LT(sent, std::uint64_t(64) << 20) << "read far beyond its header";
  std::lock_guard lock(recording->mutex);
  EXPECT_EQ(recording->created, 0);
}

TEST_F(AcceptanceTest, BlockedSiteGets403AndAcceptsTheEcho) {
  BlockSite("evil.example");
  auto client = OpenWebSocket("/", "http://evil.example");
  const WsClose close = client->WaitClosed();
  EXPECT_TRUE(close.received);
  EXPECT_EQ(close.code, 403);
  EXPECT_FALSE(close.dropped);
  EXPECT_EQ(close.bytesAfterClose, 0u) << "the echoed 403 must not be answered with another Close";
  std::lock_guard lock(recording->mutex);
  EXPECT_EQ(recording->created, 0);
}

struct AskCase {
  const char* name;
  SiteDecision answer;
  bool kept;
  const char* rememberedIn;  // "allow_list", "block_list" or ""
};

class AskCases : public AcceptanceTest, public testing::WithParamInterface<AskCase> {};

TEST_P(AskCases, UnknownSiteIsAskedAndMaybeRemembered) {
  const AskCase& c = GetParam();
  desktop.Script(c.answer);
  auto client = OpenWebSocket("/", "http://LocalHost:8000");
  if (c.kept) {
    ExpectGreeting(*client);
  } else {
    EXPECT_EQ(client->WaitClosed().code, 403);
  }
  EXPECT_EQ(desktop.AskedSites(), std::vector<std::string>{"localhost:8000"});
  const std::string allow = ReadFileText(AllowListPath()), block = ReadFileText(BlockListPath());
  EXPECT_EQ(allow, std::string(c.rememberedIn) == "allow_list" ? "localhost:8000\r\n" : "");
  EXPECT_EQ(block, std::string(c.rememberedIn) == "block_list" ? "localhost:8000\r\n" : "");

  // The next connection from the site: decided by the list when remembered, else asked again.
  if (!*c.rememberedIn) desktop.Script(c.answer);
  auto again = OpenWebSocket("/", kOrigin);
  if (c.kept)
    ExpectGreeting(*again);
  else
    EXPECT_EQ(again->WaitClosed().code, 403);
  EXPECT_EQ(desktop.AskedSites().size(), *c.rememberedIn ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AskCases,
    testing::Values(AskCase{"Allow", {SiteAnswer::Allow, false}, true, ""},
                    AskCase{"AllowRemembered", {SiteAnswer::Allow, true}, true, "allow_list"},
                    AskCase{"Block", {SiteAnswer::Block, false}, false, ""},
                    AskCase{"BlockRemembered", {SiteAnswer::Block, true}, false, "block_list"},
                    AskCase{"ClosedCountsAsBlock", {SiteAnswer::Closed, false}, false, ""},
                    AskCase{"ClosedRememberedBlocks", {SiteAnswer::Closed, true}, false, "block_list"}),
    [](const testing::TestParamInfo<AskCase>& info) { return info.param.name; });

TEST_F(AcceptanceTest, NullOriginIsAskedAsUnknownAndNeverRemembered) {
  desktop.Script({SiteAnswer::Allow, true});
  auto client = OpenWebSocket("/", "null");
  ExpectGreeting(*client);
  EXPECT_EQ(desktop.AskedSites(), std::vector<std::string>{""});
  EXPECT_EQ(ReadFileText(AllowListPath()), "");
}

TEST_F(AcceptanceTest, OpenQuestionDoesNotHoldOtherConnections) {
  AllowSite("localhost:8000");
  auto waiting = OpenWebSocket("/", "http://unknown.example");
  ASSERT_TRUE(desktop.WaitForQuestions(1));
  auto other = OpenWebSocket("/", kOrigin);
  ExpectGreeting(*other);
  other->SendText("echo:served");
  EXPECT_EQ(other->ReadMessage(), "served");
  EXPECT_TRUE(waiting->Silent(200));
  desktop.Answer({SiteAnswer::Allow, false});
  ExpectGreeting(*waiting);
}

TEST_F(AcceptanceTest, HeadlessDesktopRefusesUnknownSites) {
  HeadlessDesktop headless;
  listener->Terminate();
  listener.reset();
  loop.reset();
  onAccept = nullptr;
  // Same fixture, other desktop for the question.
  loop = std::make_unique<MainLoop>();
  listener = std::make_unique<THTTPSServerListeningThread>(FreePort());
  TListenerSettings settings;
  settings.ServerCertificates = TestServerStore();
  settings.loop = loop.get();
  settings.SpoolDirectory = spool.Path();
  settings.OnAccept = MakeAcceptHandler(headless, *loop, listener->Instances(), nullptr);
  listener->Configure(std::move(settings));
  listener->Start();
  port = listener->BoundPort();
  auto client = OpenWebSocket("/", "http://unknown.example");
  EXPECT_EQ(client->WaitClosed().code, 403);
  listener->Terminate();
}

// ---- Listener: ports, termination ----------------------------------------------------------------------

TEST_F(ServerFixture, TakenPortFallsBackToASystemPort) {
  const std::uint16_t taken = FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(taken);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  StartServer(taken);
  ::close(fd);
  EXPECT_NE(port, taken);
  {
    std::lock_guard lock(errorsMutex);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Failed to bind socket to the default port. Try binding to another one.");
  }
  EXPECT_TRUE(listener->Instances().Snapshot().empty());
  const auto statuses = desktop.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].second, "Waiting for port " + std::to_string(taken) + " to be ready...");
  EXPECT_NE(statuses[1].second.find("running on " + std::to_string(port) + " ("), std::string::npos);
  // It serves on the port it got.
  auto client = OpenWebSocket("/getClientAppInfo", kOrigin);
  EXPECT_TRUE(client->ReadMessage());
}

TEST_F(ServerFixture, RefusalFollowsWhatWasQueuedBeforeIt) {
  // Sent from the main loop and from another thread before the refusal: all of it precedes the 403.
  onAccept = [](std::shared_ptr<THTTPSServerThread> connection) {
    connection->SendText("first");
    std::thread([connection] { connection->SendText(std::string(100000, 'x')); }).join();
    connection->Refuse();
    connection->SendText("after the refusal");
  };
  StartServer();
  auto client = OpenWebSocket("/", kOrigin);
  EXPECT_EQ(client->ReadMessage(), "first");
  EXPECT_EQ(client->ReadMessage(), std::string(100000, 'x'));
  EXPECT_FALSE(client->ReadMessage());
  const WsClose close = client->WaitClosed();
  EXPECT_TRUE(close.received);
  EXPECT_EQ(close.code, 403);
}

TEST_F(ServerFixture, TerminateEndsOpenConnections) {
  StartServer();
  AllowSite("localhost:8000");
  auto a = OpenWebSocket("/", kOrigin);
  ExpectGreeting(*a);
  auto b = Connect();  // TLS only, no request yet
  EXPECT_EQ(listener->ConnectionCount(), 2u);
  listener->Terminate();
  EXPECT_EQ(listener->ConnectionCount(), 0u);
  EXPECT_TRUE(a->WaitClosed().dropped);
  EXPECT_FALSE(listener->Running());
  ASSERT_TRUE(recording->Wait([&] { return recording->destroyed == 1; }));
}

// ---- Bad input: each ends only its own connection ------------------------------------------------------

class BadInputTest : public ServerFixture {
 protected:
  void SetUp() override {
    handshakeTimeout = std::chrono::milliseconds(500);
    StartServer();
    AllowSite("localhost:8000");
  }
  // A kept connection open across every case proves the server keeps serving others.
  void ExpectOthersServed(WsTestClient& bystander) {
    bystander.SendText("echo:alive");
    EXPECT_EQ(bystander.ReadMessage(), "alive");
    auto fresh = OpenWebSocket("/", kOrigin);
    ExpectGreeting(*fresh);
  }
};

TEST_F(BadInputTest, EachEndsOnlyItsConnection) {
  auto bystander = OpenWebSocket("/", kOrigin);
  ExpectGreeting(*bystander);

  {  // garbage instead of TLS
    WsTestClient c(port);
    c.SendPlain("GET / HTTP/1.1\r\nOrigin: http://localhost:8000\r\n\r\n");
    char byte;
    while (::recv(c.Fd(), &byte, 1, 0) > 0) {  // at most a TLS alert, then the end
    }
    std::lock_guard lock(errorsMutex);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("[ERROR] SSL Error. Code: ", 0), 0u) << errors.back();
    EXPECT_NE(errors.back().find(", IsFatal: true, Remote: false"), std::string::npos) << errors.back();
  }
  {  // oversized header: the server stops reading and closes, possibly while the client still writes
    auto c = Connect();
    int status = -1;
    try {
      status = c->Upgrade("/", {"Origin: " + kOrigin, "X-Big: " + std::string(64 * 1024, 'a')});
    } catch (const std::runtime_error&) {
      status = 0;
    }
    EXPECT_EQ(status, 0);
  }
  {  // a frame that is not masked
    auto c = OpenWebSocket("/", kOrigin);
    ExpectGreeting(*c);
    c->SendRaw(std::string("\x81\x02hi", 4));
    EXPECT_FALSE(c->ReadMessage());
  }
  {  // a continuation frame without a message to continue
    auto c = OpenWebSocket("/", kOrigin);
    ExpectGreeting(*c);
    c->SendFrame(0, "orphan", true);
    EXPECT_FALSE(c->ReadMessage());
  }
  {  // a text message that is not UTF-8
    auto c = OpenWebSocket("/", kOrigin);
    ExpectGreeting(*c);
    c->SendText("\xff\xfe");
    EXPECT_FALSE(c->ReadMessage());
  }
  {  // a client that stops in the middle of a binary message
    auto c = OpenWebSocket("/", kOrigin);
    ExpectGreeting(*c);
    c->BeginFrame(2, true, 1 << 20);
    const std::string part = Pattern(100000, 9);
    c->WritePayload(part.data(), part.size());
    c->Drop();
  }
  ASSERT_TRUE(recording->Wait([&] { return recording->destroyed == 4; }));
  EXPECT_TRUE(SpoolFiles().empty());
  ExpectOthersServed(*bystander);
  std::lock_guard lock(recording->mutex);
  EXPECT_TRUE(recording->texts.size() == 1 && recording->texts[0] == "echo:alive");
}

TEST_F(BadInputTest, SilentClientsAreDroppedAfterTheHandshakeTimeOut) {
  auto bystander = OpenWebSocket("/", kOrigin);
  ExpectGreeting(*bystander);
  WsTestClient silentTcp(port);  // never starts TLS
  auto silentHttp = Connect();   // TLS, then no request
  char byte;
  EXPECT_EQ(::recv(silentTcp.Fd(), &byte, 1, 0), 0);
  EXPECT_TRUE(silentHttp->WaitClosed().dropped);
  ExpectOthersServed(*bystander);
}

}  // namespace
}  // namespace velm::test
