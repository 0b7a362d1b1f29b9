// The dispatcher with a recording connection: envelopes, routing, the subscriber contract, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "app/HandlerTable.h"
#include "common/HarUtils.h"
#include "protocol/Envelope.h"
#include "protocol/MessageTypes.h"
#include "protocol/OneShotHandler.h"
#include "protocol/Subscriber.h"
#include "protocol/SubscriberManager.h"
#include "runtime/Desktop.h"
#include "runtime/EventLog.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::RecordingConnection;

// What the test handlers saw. One per test (the fixture points Probe() at it).
struct HandlerProbe {
  // The handlers take this for the lists and counters below. A worker thread can drop the last
  // reference to its handler, so even the destructor's count may change away from the test's own
  // thread.
  std::mutex mutex;
  std::vector<std::string> started;    // "<id> <data>" per Start
  std::vector<std::string> delivered;  // "<id> <data>" per Deliver (binary: "<id> bin:<bytes>")
  // A test that joins these itself must also clear the list: TearDown joins whatever is still in
  // it, and joining a thread a second time throws std::system_error.
  std::vector<std::thread> threads;    // workers started by handlers, joined by the test
  int created = 0;
  int destroyed = 0;
};
// Handler constructors receive only manager, code and id, so they reach the probe through this
// pointer. It must be set before a message can create a handler, and stay set until the last
// handler is destroyed, because the destructor dereferences it too.
HandlerProbe* g_probe = nullptr;

// JSON is shown in its compact dump, so {"x": 1} becomes {"x":1}. A binary payload is read whole
// and its bytes are copied as they are: a payload of P gives "bin:P".
std::string Describe(const TMessageData& data) {
  if (IsJson(data)) return std::get<json>(data).dump();
  auto bytes = std::get<TBinaryPayload>(data).ReadAll();
  return "bin:" + std::string(bytes.begin(), bytes.end());
}

// The member pointer picks which of the probe's lists to append to. The call takes the probe's
// mutex, which is not recursive, so a caller must not already hold it.
void Record(std::vector<std::string> HandlerProbe::*list, const std::string& text) {
  std::lock_guard lock(g_probe->mutex);
  (g_probe->*list).push_back(text);
}

// Counts constructions and destructions, so that a test can tell from created == destroyed that no
// handler is still held by the dispatcher or by a thread.
class CountedHandler : public TSubscriber {
 public:
  CountedHandler(SubscriberManager& manager, int code, std::string id)
      : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)) {
    std::lock_guard lock(g_probe->mutex);
    ++g_probe->created;
  }
  // Runs on whichever thread lets go of the handler last. That may be a worker started by the
  // handler, which is why tests join the workers before comparing the two counters.
  ~CountedHandler() override {
    std::lock_guard lock(g_probe->mutex);
    ++g_probe->destroyed;
  }
};

// Stays open; follow-ups with a "cmd" drive the subscriber operations.
class OpenHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  void Start(TMessageData data) override {
    Record(&HandlerProbe::started, Id() + " " + Describe(data));
    // Commands are read only from follow-ups. A "cmd" in the message that opens the request is
    // recorded by Start and otherwise ignored, so each scenario needs one message to open the
    // request and another to drive it.
    OnData = [this](TMessageData& data) {
      Record(&HandlerProbe::delivered, Id() + " " + Describe(data));
      // A binary follow-up is recorded and goes no further, since std::get<json> on it would throw
      // std::bad_variant_access and turn the delivery into an error.
      if (!IsJson(data)) return;
      const json& request = std::get<json>(data);
      const std::string cmd = JsonString(request, "cmd");
      if (cmd == "results3") {
        // None of the three results is marked as the last, so the end marker comes from Finish
        // alone: the page gets n 1, 2, 3 and then one end marker, four messages in all.
        for (int i = 1; i <= 3; ++i) SendResult(json{{"n", i}}, false);
        Finish();
      } else if (cmd == "report") {
        ReportError(JsonString(request, "text"), static_cast<int>(JsonInt(request, "severity")));
      } else if (cmd == "binary") {
        SendBinary({'x', 'y', 'z'}, false);
      } else if (cmd == "finish") {
        Finish();
      } else if (cmd == "throw") {
        // The exception leaves through the dispatcher's delivery call, the counterpart of
        // ThrowInStartHandler for a request that is already running.
        throw std::runtime_error("deliver failed");
      }
    };
  }
};

// Stays open and never assigns OnData.
class QuietHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  void Start(TMessageData data) override { Record(&HandlerProbe::started, Id() + " " + Describe(data)); }
};

// Answers at once with the data it was given.
class EchoHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  // Passing true for the last argument sends the result and its end marker together, so the
  // request is over when Start returns. Only JSON data is expected here: std::get throws for a
  // binary payload.
  void Start(TMessageData data) override { SendResult(json{{"echo", std::get<json>(data)}}, true); }
};

// Sends a result that is not the last and then throws, so a test can check that what was already
// sent stands and that the error and the end marker follow it.
class ThrowInStartHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  void Start(TMessageData) override {
    SendResult(json{{"partial", true}}, false);
    throw std::runtime_error("start failed");
  }
};

// Derives from TSubscriber directly rather than from CountedHandler, so its failed construction
// leaves the probe's counters alone and created == destroyed still holds for the other handlers.
class ThrowInConstructorHandler : public TSubscriber {
 public:
  ThrowInConstructorHandler(SubscriberManager& manager, int code, std::string id)
      : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)) {
    throw std::runtime_error("constructor failed");
  }
  void Start(TMessageData) override {}
};

// Binary requests: records the payload; "K..." keeps the request open, anything else answers its size.
class BinaryHandler : public CountedHandler {
 public:
  // The code is kept so that the answer can report it as "kind", which shows which table entry the
  // binary header led to.
  BinaryHandler(SubscriberManager& manager, int code, std::string id)
      : CountedHandler(manager, code, std::move(id)), code_(code) {}
  void Start(TMessageData data) override {
    const TBinaryPayload& payload = std::get<TBinaryPayload>(data);
    Record(&HandlerProbe::started, Id() + " " + Describe(data));
    // The size is checked first because indexing an empty payload would be undefined. With
    // "Kfirst" the request stays open and records follow-ups; with "payload" it is answered at
    // once with size 7.
    if (payload.Size() > 0 && payload.ReadAll()[0] == 'K') {
      OnData = [this](TMessageData& data) { Record(&HandlerProbe::delivered, Id() + " " + Describe(data)); };
      return;
    }
    SendResult(json{{"kind", code_}, {"size", payload.Size()}}, true);
  }

 private:
  int code_;
};

// Starts worker threads that send results while the page may finish the request.
class WorkerHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  void Start(TMessageData data) override {
    const json& request = std::get<json>(data);
    const int threads = static_cast<int>(JsonInt(request, "threads", 4));
    const int each = static_cast<int>(JsonInt(request, "each", 200));
    // Any follow-up finishes the request, whatever it carries, so the page can end it while the
    // threads below are in the middle of their loops.
    OnData = [this](TMessageData&) { Finish(); };
    // Each thread copies this reference, so the handler outlives its removal from the dispatcher:
    // a SendResult after Finish or Shutdown still runs on a live object. The handler is destroyed
    // when the last copy goes.
    std::shared_ptr<Subscriber> self = shared_from_this();
    // Declared after self and therefore released before it. If self were the last reference and
    // went first, the destructor would lock the same mutex again on this thread.
    std::lock_guard lock(g_probe->mutex);
    for (int t = 0; t < threads; ++t)
      g_probe->threads.emplace_back([self, each, t] {
        for (int i = 0; i < each; ++i) self->SendResult(json{{"t", t}, {"i", i}}, false);
      });
  }
};

// A one-shot answer computed on a thread: declines follow-ups and answers when the test opens the gate.
struct Gate {
  // Guards open. The flag, not the notification, is what the worker waits for, so a gate opened
  // before the worker gets to its wait is not missed.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};
// Points at a Gate on the test's stack. The thread started by LaterHandler must be joined before
// that Gate goes out of scope.
Gate* g_gate = nullptr;

class LaterHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  void Start(TMessageData) override {
    // From here on a message with the same id starts a request of its own instead of reaching this
    // one. The OnData below exists only to fail the test if a follow-up is routed here all the
    // same.
    DeclineFollowUps();
    OnData = [](TMessageData&) { ADD_FAILURE() << "a one-shot request took a follow-up"; };
    std::shared_ptr<Subscriber> self = shared_from_this();
    std::lock_guard lock(g_probe->mutex);
    g_probe->threads.emplace_back([self] {
      std::unique_lock gate(g_gate->mutex);
      g_gate->opened.wait(gate, [] { return g_gate->open; });
      // Sent with true, so the result and the end marker both come from this thread, after Start
      // has long returned. Send in the fixture cannot be relied on to see them; the test waits on
      // the connection instead.
      self->SendResult(json{{"later", true}}, true);
    });
  }
};

// Shows the message box that its data names and answers with the button pressed.
class AskHandler : public CountedHandler {
 public:
  using CountedHandler::CountedHandler;
  // ShowMessage is called inside Start, so the box has been answered and the reply sent by the
  // time HandleText returns.
  void Start(TMessageData data) override {
    const json& request = std::get<json>(data);
    const auto kind = static_cast<TMessageKind>(JsonInt(request, "kind"));
    const auto buttons = static_cast<TMessageButtons>(JsonInt(request, "buttons"));
    SendResult(json{{"button", static_cast<int>(ShowMessage("Continue?", kind, buttons))}}, true);
  }
};

// A slow one-shot answer: runs on the connection's worker queue, waits until the test opens its gate and
// records which page it answered, in the order the workers ran them.
// One for the whole run: an item that a worker starts after its test ended finds it still there, and
// waits for nothing (its generation is over).
struct SlowGate {
  std::mutex mutex;
  // Used in both directions: an arriving item tells the test that it is waiting, and the test
  // tells the items that the gate is open or the generation is over. Hence notify_all throughout,
  // as waiters with different conditions share it.
  std::condition_variable changed;
  int generation = 0;
  bool open = false;
  // Counts the items that have reached the gate since SetUp set it to 0. It is not lowered when
  // they go through, so it says how many arrived, not how many are blocked now.
  int waiting = 0;
  std::vector<std::string> order;
};
SlowGate g_slowGate;
SlowGate* const g_slow = &g_slowGate;

class SlowHandler : public TOneShotHandler {
 public:
  SlowHandler(SubscriberManager& manager, int code, std::string id)
      : TOneShotHandler(manager, code, std::move(id)) {
    std::lock_guard lock(g_slow->mutex);
    // Taken when the message is handled, not when a worker picks the item up. An item made in
    // generation 0 that only runs after TearDown has raised the number to 1 therefore sees a
    // difference and does not block at the next test's closed gate.
    generation_ = g_slow->generation;
  }

 protected:
  bool IsSlow() const override { return true; }
  json Answer(const json& data) override {
    std::unique_lock lock(g_slow->mutex);
    // Announced before waiting, so that WaitForWaiting can tell that this item now occupies a
    // worker.
    ++g_slow->waiting;
    g_slow->changed.notify_all();
    g_slow->changed.wait(lock, [&] { return g_slow->open || g_slow->generation != generation_; });
    // Appended under the lock right after the gate lets the item through, and before its answer
    // goes out. Once a test has received an answer, that request's page is therefore already in
    // the list.
    g_slow->order.push_back(JsonString(data, "page"));
    g_slow->changed.notify_all();
    return json{{"slow", true}};
  }

 private:
  int generation_ = 0;
};

// An entry with a null factory is a known type without a handler. A request for it gets "not
// available" and an end marker, whereas a type absent from the table gets "not supported" and no
// end marker.
constexpr TMessageType kTestTypes[] = {
    {"", kClientPrintJob, MakeSubscriber<BinaryHandler>, "client print job"},
    {"", kPrintJobGroup, nullptr, "print job group"},
    {"open", 2, MakeSubscriber<OpenHandler>, "open"},
    {"quiet", 3, MakeSubscriber<QuietHandler>, "quiet"},
    {"echo", 4, MakeSubscriber<EchoHandler>, "echo"},
    {"throw_start", 5, MakeSubscriber<ThrowInStartHandler>, "throw_start"},
    {"throw_ctor", 6, MakeSubscriber<ThrowInConstructorHandler>, "throw_ctor"},
    {"unavailable", 7, nullptr, "unavailable"},
    {"worker", 9, MakeSubscriber<WorkerHandler>, "worker"},
    {"ask", 10, MakeSubscriber<AskHandler>, "ask"},
    {"later", 11, MakeSubscriber<LaterHandler>, "later"},
    {"slow", 12, MakeSubscriber<SlowHandler>, "slow"},
};

// A dispatcher with the test handlers (or, for AgentTable, the agent's own table) on a recording
// connection; the event log goes to a private file.
class Dispatcher : public ::testing::Test {
 protected:
  // Called from SetUp rather than from a constructor, so that the override in AgentTable takes
  // effect and the rest of the fixture is shared.
  virtual TMessageTypeTable Table() { return kTestTypes; }
  void SetUp() override {
    // The probe and the log file are in place before the dispatcher exists, so the first handler
    // has somewhere to count and the first logged error lands in this test's own file.
    g_probe = &probe_;
    logger().UseFile(logDir_.Path() / "events.log");
    connection_ = std::make_shared<RecordingConnection>();
    manager_ = CreateSubscriberManager(connection_, nullptr, nullptr, Table());
  }
  void TearDown() override {
    // The order matters. The dispatcher lets go of its handlers first, then the threads are
    // joined, which releases the references they hold, and only then is the probe pointer cleared,
    // since those last releases run the counting destructor. A test may already have dropped the
    // manager, hence the check.
    if (manager_) manager_->Shutdown();
    manager_.reset();
    for (std::thread& t : probe_.threads) t.join();
    g_probe = nullptr;
  }
  // Returns only what arrived while HandleText ran: with 2 texts recorded before and 4 after, it
  // returns the third and fourth. Replies that other threads send later are not waited for, so
  // tests of those use the connection's WaitFor.
  std::vector<std::string> Send(const std::string& text) {
    const std::size_t before = connection_->Count();
    manager_->HandleText(text);
    auto texts = connection_->Texts();
    return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
  }
  // Binary messages reach the dispatcher as a spool file, not as bytes in memory. The file is
  // moved in, so the dispatcher owns it from here.
  void SendBinary(const std::string& bytes) {
    SpoolFile file = SpoolFile::Create(logDir_.Path() / "spool");
    file.Append(bytes.data(), bytes.size());
    manager_->HandleBinary(std::move(file));
  }
  // Entries come newest first: the tests that send two errors find the second one at index 0.
  std::vector<std::string> LogLines() { return ReadLogEntries("Application", TEventLog::SourceName()); }

  HandlerProbe probe_;
  test::TempDir logDir_;
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
};

class AgentTable : public Dispatcher {
 protected:
  TMessageTypeTable Table() override { return AgentMessageTypes(); }
};

// Both arguments are pasted in as JSON, so a text id has to bring its own quotes: "a1" in quotes
// with kPong gives {"id":"a1","type":"message","data":{"pong":null}}. Replies are compared as
// whole strings, so the member order matters too.
std::string Result(const std::string& id, const std::string& data) {
  return R"({"id":)" + id + R"(,"type":"message","data":)" + data + "}";
}
std::string End(const std::string& id) { return R"({"id":)" + id + R"(,"type":"message","last":true})"; }
std::string Error(const std::string& id, const std::string& text) {
  return R"({"id":)" + id + R"(,"type":"error","data":)" + text + "}";
}
const std::string kPong = R"({"pong":null})";
const std::string kNoIdError = Error(R"("NO_ID")", R"("Error: Malformed message. ID not found")");
std::string NotSupported(const std::string& id) {
  return Error(id, R"("Error: Malformed message. Operation not supported or invalid message")");
}

struct TextCase {
  const char* name;
  std::string request;
  std::vector<std::string> replies;
};

// Number ids are answered as text after parsing: 1e3 comes back as "1000", while 1e999 overflows a
// double and counts as no id. Refusals for a missing id or an unknown type are a lone error. Bad
// data under a usable id and a known type gets the error and then an end marker, because there the
// request itself is being ended.
TEST_F(AgentTable, TextEnvelopesAndTheirReplies) {
  const TextCase cases[] = {
      {"ping a1", R"({"id":"a1","type":"ping"})", {Result(R"("a1")", kPong), End(R"("a1")")}},
      {"ping without id", R"({"type":"ping","data":"{}"})", {kNoIdError}},
      {"number id 7", R"({"id":7,"type":"ping"})", {Result(R"("7")", kPong), End(R"("7")")}},
      {"negative id", R"({"id":-3,"type":"ping"})", {Result(R"("-3")", kPong), End(R"("-3")")}},
      {"id with a fraction", R"({"id":7.5,"type":"ping"})", {Result(R"("7.5")", kPong), End(R"("7.5")")}},
      {"id with an exponent", R"({"id":1e3,"type":"ping"})", {Result(R"("1000")", kPong), End(R"("1000")")}},
      {"id too large for a number", R"({"id":1e999,"type":"ping"})", {kNoIdError}},
      {"id true", R"({"id":true,"type":"ping"})", {kNoIdError}},
      {"id null", R"({"id":null,"type":"ping"})", {kNoIdError}},
      {"id an object", R"({"id":{"a":1},"type":"ping"})", {kNoIdError}},
      {"non-ASCII id", R"({"id":"ñ✓𝄞","type":"ping"})", {Result(R"("ñ✓𝄞")", kPong), End(R"("ñ✓𝄞")")}},
      {"escaped id",
       R"({"id":"q\"b\\c\n\u0001\/","type":"ping"})",
       {Result(R"("q\"b\\c\n\u0001/")", kPong), End(R"("q\"b\\c\n\u0001/")")}},
      {"Ping is another type", R"({"id":"a2","type":"Ping"})", {NotSupported(R"("a2")")}},
      {"no type", R"({"id":"a3"})", {NotSupported(R"("a3")")}},
      {"type not a string", R"({"id":"a4","type":8})", {NotSupported(R"("a4")")}},
      {"not JSON", "hello", {kNoIdError}},
      {"a JSON array", R"([{"id":"a5","type":"ping"}])", {kNoIdError}},
      {"cut short", R"({"id":"a5","type":"ping")", {kNoIdError}},
      {"data not JSON",
       R"({"id":"a6","type":"ping","data":"{x"})",
       {Error(R"("a6")", R"("Error: Malformed message. The \"data\" member is not valid JSON")"),
        End(R"("a6")")}},
      {"update",
       R"({"id":"u","type":"update"})",
       {Result(R"("u")", R"({"result":"Not implemented yet"})"), End(R"("u")")}},
      {"about",
       R"({"id":"v","type":"about"})",
       {Result(R"("v")", R"({"result":")" + GetVersion() + "\"}"), End(R"("v")")}},
      {"get_user",
       R"({"id":"w","type":"get_user"})",
       {Result(R"("w")", json{{"result", GetCurrentUserName()}}.dump()), End(R"("w")")}},
      {"scanner_list without a scanners watcher",
       R"({"id":"x","type":"scanner_list"})",
       {Result(R"("x")", R"({"result":[]})"), End(R"("x")")}},
  };
  // The cases share one dispatcher and run in order, so a request that wrongly stayed registered
  // or broke the connection could also show up in a later case.
  for (const TextCase& c : cases) EXPECT_EQ(Send(c.request), c.replies) << c.name;
  // Every request above finished at once: nothing stays registered, so the same id starts afresh.
  EXPECT_EQ(Send(R"({"id":"a1","type":"ping"})"),
            (std::vector<std::string>{Result(R"("a1")", kPong), End(R"("a1")")}));
}

TEST_F(AgentTable, EveryErrorSentIsLoggedWithItsId) {
  Send(R"({"type":"ping"})");
  Send(R"({"id":"a2","type":"Ping"})");
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Job ID a2\r\nAdditional info: Error: Malformed message. Operation not supported "
                          "or invalid message"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Job ID NO_ID\r\nAdditional info: Error: Malformed message. ID not found"),
            std::string::npos)
      << lines[1];
}

// Only a string is taken as data. An object put there directly, such as {"a":1}, is treated like
// absent data, and the handler gets an empty object.
TEST_F(Dispatcher, DataIsParsedFromItsStringOnly) {
  const TextCase cases[] = {
      {"data an object",
       R"({"id":"e1","type":"echo","data":{"a":1}})",
       {Result(R"("e1")", R"({"echo":{}})"), End(R"("e1")")}},
      {"data absent", R"({"id":"e2","type":"echo"})", {Result(R"("e2")", R"({"echo":{}})"), End(R"("e2")")}},
      {"data a string of JSON",
       R"({"id":"e3","type":"echo","data":"{\"a\":[1,\"ü\"]}"})",
       {Result(R"("e3")", R"({"echo":{"a":[1,"ü"]}})"), End(R"("e3")")}},
      {"data a JSON array",
       R"({"id":"e4","type":"echo","data":"[1,2]"})",
       {Result(R"("e4")", R"({"echo":[1,2]})"), End(R"("e4")")}},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Send(c.request), c.replies) << c.name;
}

TEST_F(Dispatcher, NestingIsLimitedButOrdinaryDepthPasses) {
  // nested(2) is [[]]. Brackets need no escaping in a JSON string, so the text can be put between
  // the quotes of "data" as it is.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Here the envelope itself is too deep, so no id can be read from it and the lone NO_ID error is
  // the answer. In the next check only the data is too deep: the id is known, and the error and
  // the end marker carry it.
  EXPECT_EQ(Send(nested(100000)), std::vector<std::string>{kNoIdError});
  EXPECT_EQ(Send(R"({"id":"d1","type":"echo","data":")" + nested(100000) + "\"}"),
            (std::vector<std::string>{
                Error(R"("d1")", R"("Error: Malformed message. The \"data\" member is nested too deeply")"),
                End(R"("d1")")}));
  EXPECT_EQ(Send(R"({"id":"d2","type":"echo","data":")" + nested(200) + "\"}"),
            (std::vector<std::string>{Result(R"("d2")", R"({"echo":)" + nested(200) + "}"), End(R"("d2")")}));
  // A large request is answered like a small one.
  json big = json::array();
  // The numbers 0 to 199999 with their commas and brackets make about 1.29 million characters, all
  // of which have to come back unchanged in the echo.
  for (int i = 0; i < 200000; ++i) big.push_back(i);
  json request = {{"id", "d3"}, {"type", "echo"}, {"data", big.dump()}};
  EXPECT_EQ(Send(request.dump()),
            (std::vector<std::string>{Result(R"("d3")", json{{"echo", big}}.dump()), End(R"("d3")")}));
}

TEST_F(Dispatcher, FollowUpsGoToTheRunningRequestWhateverTheirKnownType) {
  EXPECT_TRUE(Send(R"({"id":7,"type":"open","data":"{\"x\":1}"})").empty());
  // Another known type with the same id (the number 7 and the text "7" are the same id) is delivered.
  EXPECT_TRUE(Send(R"({"id":"7","type":"echo","data":"{\"v\":2}"})").empty());
  // An unknown type is refused before routing and not delivered.
  EXPECT_EQ(Send(R"({"id":"7","type":"bogus","data":"{\"v\":3}"})"),
            std::vector<std::string>{NotSupported(R"("7")")});
  EXPECT_EQ(probe_.started, std::vector<std::string>{R"(7 {"x":1})"});
  EXPECT_EQ(probe_.delivered, std::vector<std::string>{R"(7 {"v":2})"});
  // A follow-up whose data is not JSON gets the error, but the running request keeps its id: its own end
  // marker comes when it finishes.
  EXPECT_EQ(Send(R"({"id":"7","type":"echo","data":"{x"})"),
            std::vector<std::string>{
                Error(R"("7")", R"("Error: Malformed message. The \"data\" member is not valid JSON")")});
  // After its end marker the id is free: the same message now creates its own handler.
  EXPECT_EQ(Send(R"({"id":"7","type":"open","data":"{\"cmd\":\"finish\"}"})"),
            std::vector<std::string>{End(R"("7")")});
  EXPECT_EQ(Send(R"({"id":"7","type":"echo"})"),
            (std::vector<std::string>{Result(R"("7")", R"({"echo":{}})"), End(R"("7")")}));
  // The two are the open request and the echo after its end. Neither the unknown type nor the
  // message with bad data created a handler.
  EXPECT_EQ(probe_.created, 2);
  EXPECT_EQ(probe_.destroyed, 2);
}

TEST_F(Dispatcher, AHandlerThatAnswersAtOnceIsNotKept) {
  // The second round is the real check. If the first handler were still registered, the message
  // would go to it as a follow-up, and as EchoHandler assigns no OnData there would be no reply at
  // all.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(Send(R"({"id":"e","type":"echo"})"),
              (std::vector<std::string>{Result(R"("e")", R"({"echo":{}})"), End(R"("e")")}));
  EXPECT_EQ(probe_.created, 2);
  EXPECT_EQ(probe_.destroyed, 2);
}

TEST_F(Dispatcher, AOneShotAnswerComputedLaterTakesNoFollowUps) {
  Gate gate;
  g_gate = &gate;
  EXPECT_TRUE(Send(R"({"id":"L","type":"later"})").empty());
  // The same id again while the first is still computing: a request of its own, answered at once.
  EXPECT_EQ(Send(R"({"id":"L","type":"echo"})"),
            (std::vector<std::string>{Result(R"("L")", R"({"echo":{}})"), End(R"("L")")}));
  {
    // The flag is set under the mutex so that the worker either sees it at its first look or is
    // already waiting when the notification comes.
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  // Four texts: the echo's result and end marker at 0 and 1, then the delayed request's at 2 and
  // 3.
  ASSERT_TRUE(connection_->WaitFor(4));
  EXPECT_EQ(connection_->Texts()[2], Result(R"("L")", R"({"later":true})"));
  EXPECT_EQ(connection_->Texts()[3], End(R"("L")"));
  // Joining here, not in TearDown, keeps the Gate alive for as long as the thread uses it. It also
  // lets the thread's reference go, without which the created and destroyed counts could still
  // differ.
  for (std::thread& t : probe_.threads) t.join();
  probe_.threads.clear();
  g_gate = nullptr;
  EXPECT_EQ(probe_.created, probe_.destroyed);
}

TEST_F(Dispatcher, ThreeResultsThenFinish) {
  Send(R"({"id":"r1","type":"open"})");
  EXPECT_EQ(Send(R"({"id":"r1","type":"open","data":"{\"cmd\":\"results3\"}"})"),
            (std::vector<std::string>{Result(R"("r1")", R"({"n":1})"), Result(R"("r1")", R"({"n":2})"),
                                      Result(R"("r1")", R"({"n":3})"), End(R"("r1")")}));
  EXPECT_EQ(probe_.destroyed, 1);
}

TEST_F(Dispatcher, OnlySeverityOneAndTwoReachThePage) {
  Send(R"({"id":"s","type":"open"})");
  // The severities outside 1 and 2 must leave no trace in either place: no reply to the page and
  // no entry in the log, where only two lines are expected after all six reports.
  for (int severity : {0, 1, 2, 3, 4, -1}) {
    json data = {{"cmd", "report"}, {"text", "problem " + std::to_string(severity)}, {"severity", severity}};
    auto replies = Send(json{{"id", "s"}, {"type", "open"}, {"data", data.dump()}}.dump());
    if (severity == 1 || severity == 2)
      EXPECT_EQ(replies,
                std::vector<std::string>{Error(R"("s")", "\"problem " + std::to_string(severity) + "\"")});
    else
      EXPECT_TRUE(replies.empty()) << severity;
  }
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Job ID s\r\nAdditional info: problem 2"), std::string::npos);
  EXPECT_NE(lines[1].find("Job ID s\r\nAdditional info: problem 1"), std::string::npos);
  // Reporting an error leaves the request open.
  EXPECT_EQ(Send(R"({"id":"s","type":"open","data":"{\"cmd\":\"finish\"}"})"),
            std::vector<std::string>{End(R"("s")")});
}

TEST_F(Dispatcher, ErrorsSentToAPageAreLoggedRateLimitedByItsOrigin) {
  // An origin of its own: the limiter's buckets outlive the test.
  auto noisy = std::make_shared<RecordingConnection>("https://noisy-errors.example");
  // A second dispatcher beside the fixture's, on a connection with another origin. TearDown does
  // not know about it, so the test shuts it down itself, and it is gone before the probe pointer
  // is cleared.
  auto manager = CreateSubscriberManager(noisy, nullptr, nullptr, Table());
  manager->HandleText(R"({"id":"s","type":"open"})");
  const json report = {{"cmd", "report"}, {"text", "noisy problem"}, {"severity", 2}};
  const std::string request = json{{"id", "s"}, {"type", "open"}, {"data", report.dump()}}.dump();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) manager->HandleText(request);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::size_t errors = 0;
  for (const std::string& text : noisy->Texts()) errors += text.find("noisy problem") != std::string::npos;
  EXPECT_EQ(errors, 500u) << "the page hears every one";
  std::size_t logged = 0;
  for (const std::string& line : LogLines()) logged += line.find("noisy problem") != std::string::npos;
  EXPECT_GE(logged, TEventLog::kPageBurst);
  // The bound is the burst, plus one entry for each whole second the loop took, plus one because
  // the duration was cut to whole seconds. A loop of 2.7 seconds counts as 2 and allows the burst
  // plus 3.
  EXPECT_LE(logged, TEventLog::kPageBurst + static_cast<std::size_t>(seconds) + 1);
  manager->Shutdown();
}

TEST_F(Dispatcher, AFollowUpWithoutOnDataGetsNoReply) {
  EXPECT_TRUE(Send(R"({"id":"q","type":"quiet"})").empty());
  EXPECT_TRUE(Send(R"({"id":"q","type":"quiet","data":"{\"a\":1}"})").empty());
  // A single Start and a single handler show that the second message was routed to the running
  // request and dropped there, not taken as a new request.
  EXPECT_EQ(probe_.started.size(), 1u);
  EXPECT_EQ(probe_.created, 1);
}

TEST_F(Dispatcher, ErrorsEscapingHandlersAreAnsweredAndTheConnectionGoesOn) {
  const TextCase cases[] = {
      {"thrown in Start",
       R"({"id":"t1","type":"throw_start"})",
       {Result(R"("t1")", R"({"partial":true})"), Error(R"("t1")", R"("start failed")"), End(R"("t1")")}},
      {"thrown in the constructor",
       R"({"id":"t2","type":"throw_ctor"})",
       {Error(R"("t2")", R"("constructor failed")"), End(R"("t2")")}},
      {"handler not in the agent",
       R"({"id":"t3","type":"unavailable"})",
       {Error(R"("t3")", R"("Error: Operation \"unavailable\" is not available")"), End(R"("t3")")}},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Send(c.request), c.replies) << c.name;

  // An exception during delivery ends a running request. This differs from a follow-up whose data
  // is not JSON, which leaves the request open.
  Send(R"({"id":"t4","type":"open"})");
  EXPECT_EQ(Send(R"({"id":"t4","type":"open","data":"{\"cmd\":\"throw\"}"})"),
            (std::vector<std::string>{Error(R"("t4")", R"("deliver failed")"), End(R"("t4")")}));
  // None of them stays registered: the ids start new requests, and other requests keep working.
  EXPECT_EQ(Send(R"({"id":"t1","type":"echo"})"),
            (std::vector<std::string>{Result(R"("t1")", R"({"echo":{}})"), End(R"("t1")")}));
  EXPECT_EQ(Send(R"({"id":"t4","type":"echo"})"),
            (std::vector<std::string>{Result(R"("t4")", R"({"echo":{}})"), End(R"("t4")")}));
  // Four handlers are counted: the one that threw in Start, the open one and the two echoes. The
  // handler that threw in its constructor is outside the count, and the unavailable type created
  // none.
  EXPECT_EQ(probe_.created, probe_.destroyed);
}

// Records the message boxes and answers questions with a fixed answer.
class RecordingDesktop : public Desktop {
 public:
  void ShowInformation(const std::string& title, const std::string& text) override {
    shown.push_back("info " + title + ": " + text);
  }
  void ShowError(const std::string& title, const std::string& text) override {
    shown.push_back("error " + title + ": " + text);
  }
  void SetServerStatus(ServerStatus, const std::string&) override {}
  // Answers at once with a default decision, so that a caller waiting for the callback is not left
  // hanging.
  void AskSite(const std::string&, std::function<void(SiteDecision)> done) override { done({}); }
  bool AskYesNo(const std::string& title, const std::string& text) override {
    shown.push_back("ask " + title + ": " + text);
    return answer;
  }
  std::vector<std::string> shown;
  bool answer = true;
};

TEST_F(Dispatcher, MessageBoxesGoThroughTheDesktop) {
  RecordingDesktop desktop;
  // Takes the place of the dispatcher made by SetUp, on the same connection. It is given the
  // address of a local desktop, and it is replaced by one without a desktop further down, before
  // that local goes out of scope.
  manager_ = CreateSubscriberManager(connection_, &desktop, nullptr, kTestTypes);
  const std::string& product = GetBranding().ProductName;
  using K = TMessageKind;
  using B = TMessageButtons;
  using R = TMessageButton;
  // A box with only Ok is shown as information or as an error, and the desktop's answer is
  // ignored. Other button sets become a yes/no question, and a "no" is translated to what the set
  // offers: Cancel for OkCancel, No for YesNo and YesNoCancel.
  struct Case {
    K kind;
    B buttons;
    bool answer;
    std::string shown;
    R pressed;
  } cases[] = {
      {K::Information, B::Ok, true, "info", R::Ok},       {K::Warning, B::Ok, true, "error", R::Ok},
      {K::Error, B::Ok, false, "error", R::Ok},           {K::Confirmation, B::YesNo, true, "ask", R::Yes},
      {K::Confirmation, B::YesNo, false, "ask", R::No},   {K::Warning, B::OkCancel, true, "ask", R::Ok},
      {K::Warning, B::OkCancel, false, "ask", R::Cancel}, {K::Error, B::YesNoCancel, false, "ask", R::No},
  };
  for (const Case& c : cases) {
    desktop.shown.clear();
    desktop.answer = c.answer;
    json data = {{"kind", static_cast<int>(c.kind)}, {"buttons", static_cast<int>(c.buttons)}};
    auto replies = Send(json{{"id", "m"}, {"type", "ask"}, {"data", data.dump()}}.dump());
    // Comparing the whole list also checks that exactly one box was shown for the request, titled
    // with the product name.
    EXPECT_EQ(desktop.shown, std::vector<std::string>{c.shown + " " + product + ": Continue?"});
    EXPECT_EQ(replies.at(0),
              Result(R"("m")", R"({"button":)" + std::to_string(static_cast<int>(c.pressed)) + "}"));
  }
  // Without a desktop nobody can answer: questions count as declined.
  manager_ = CreateSubscriberManager(connection_, nullptr, nullptr, kTestTypes);
  EXPECT_EQ(Send(R"({"id":"n","type":"ask","data":"{\"kind\":3,\"buttons\":2}"})").at(0),
            Result(R"("n")", R"({"button":)" + std::to_string(static_cast<int>(R::No)) + "}"));
}

struct BinaryCase {
  const char* name;
  std::string message;
  std::vector<std::string> replies;
  std::vector<std::string> started;
};

// A binary message is a header, the payload, two bytes (here ZZ) and an eight-byte id. With the
// four-byte header, 4 + 1 + 2 + 8 = 15 bytes is the shortest one accepted, and 14 bytes give no
// id. In the last case the bytes 0xff and 0xc3 are not valid UTF-8 there, so each is replaced by
// U+FFFD before the id is used.
TEST_F(Dispatcher, BinaryRequests) {
  const std::string job("cpj\x02", 4), group("cpjg\x02", 5);
  const BinaryCase cases[] = {
      {"14 bytes", job + "P" + "ZZ" + "ABCDEFG", {kNoIdError}, {}},
      {"a header and nothing else", job, {kNoIdError}, {}},
      {"15 bytes, kind 0",
       job + "P" + "ZZ" + "ABCDEFGH",
       {Result(R"("ABCDEFGH")", R"({"kind":0,"size":1})"), End(R"("ABCDEFGH")")},
       {"ABCDEFGH bin:P"}},
      {"payload between header and trailer",
       job + "payload" + "ZZ" + "12345678",
       {Result(R"("12345678")", R"({"kind":0,"size":7})"), End(R"("12345678")")},
       {"12345678 bin:payload"}},
      {"kind 1 without its handler",
       group + "Q" + "ZZ" + "GROUP001",
       {Error(R"("GROUP001")", R"("Error: Operation \"print job group\" is not available")"),
        End(R"("GROUP001")")},
       {}},
      {"unknown header",
       std::string("xyz\x02", 4) + "P" + "ZZ" + "UNKNOWN1",
       {NotSupported(R"("UNKNOWN1")")},
       {}},
      {"id that is not UTF-8",
       job + "P" + "ZZ" +
           std::string("\xff"
                       "ABCDEF\xc3",
                       8),
       {Result(R"("�ABCDEF�")", R"({"kind":0,"size":1})"), End(R"("�ABCDEF�")")},
       {"�ABCDEF� bin:P"}},
  };
  for (const BinaryCase& c : cases) {
    // One dispatcher serves all the cases, so the records are cleared in between. The ids need no
    // clearing, as each case is expected to leave no request open.
    connection_->Clear();
    probe_.started.clear();
    SendBinary(c.message);
    EXPECT_EQ(connection_->Texts(), c.replies) << c.name;
    EXPECT_EQ(probe_.started, c.started) << c.name;
  }
}

TEST_F(Dispatcher, FollowUpsToABinaryRequestAndTheBinaryReply) {
  const std::string job("cpj\x02", 4);
  // The leading K makes BinaryHandler keep the request open. The id comes from the trailer here
  // and from the envelope in the text message, and both lead to the same request.
  SendBinary(job + "Kfirst" + "ZZ" + "ABCDEFGH");
  SendBinary(job + "second" + "ZZ" + "ABCDEFGH");
  Send(R"({"id":"ABCDEFGH","type":"echo","data":"{\"t\":1}"})");
  EXPECT_EQ(probe_.delivered, (std::vector<std::string>{"ABCDEFGH bin:second", R"(ABCDEFGH {"t":1})"}));
  EXPECT_EQ(connection_->Count(), 0u);
}

TEST_F(Dispatcher, BinaryReplyOfThreeBytesForAnEightByteId) {
  Send(R"({"id":"ABCDEFGH","type":"open"})");
  Send(R"({"id":"ABCDEFGH","type":"open","data":"{\"cmd\":\"binary\"}"})");
  auto messages = connection_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].binary);
  // The reply is the three payload bytes followed by the eight bytes of the id, with no header in
  // front: 3 + 8 = 11.
  EXPECT_EQ(messages[0].bytes.size(), 11u);
  EXPECT_EQ(std::string(messages[0].bytes.begin(), messages[0].bytes.end()), "xyzABCDEFGH");
}

TEST_F(Dispatcher, TheEndMarkerIsLastWhenWorkersRaceFinish) {
  for (int round = 0; round < 20; ++round) {
    connection_->Clear();
    const std::string id = "w" + std::to_string(round);
    Send(json{{"id", id}, {"type", "worker"}, {"data", R"({"threads":4,"each":300})"}}.dump());
    Send(json{{"id", id}, {"type", "worker"}}.dump());  // finish while the workers send
    // Joined before the texts are read, so that a result sent after Finish would be there to see
    // behind the end marker.
    for (std::thread& t : probe_.threads) t.join();
    probe_.threads.clear();
    const auto texts = connection_->Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), End(json(id).dump())) << "round " << round;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), End(json(id).dump())), 1);
    // At most 4 × 300 = 1200 results and one end marker. There may be fewer, since results that
    // come after Finish are dropped.
    EXPECT_LE(texts.size(), 1201u);
  }
  // Without a race every result arrives, then the end marker.
  connection_->Clear();
  Send(R"({"id":"all","type":"worker","data":"{\"threads\":3,\"each\":100}"})");
  for (std::thread& t : probe_.threads) t.join();
  probe_.threads.clear();
  // Sent only after the joins, so the count is exact: 3 × 100 results and one end marker make 301.
  Send(R"({"id":"all","type":"worker"})");
  const auto texts = connection_->Texts();
  ASSERT_EQ(texts.size(), 301u);
  EXPECT_EQ(texts.back(), End(R"("all")"));
}

TEST_F(Dispatcher, NothingIsSentOnceTheConnectionHasEnded) {
  Send(R"({"id":"open1","type":"open"})");
  Send(R"({"id":"w","type":"worker","data":"{\"threads\":2,\"each\":5000}"})");
  manager_->Shutdown();
  // The count is taken while the workers may still be in their loops of 5000 results each. It must
  // be the same after they are joined, which shows that the rest of their sends were dropped.
  const std::size_t afterShutdown = connection_->Count();
  EXPECT_GE(probe_.destroyed, 1);  // the open request was released; the workers may still hold theirs
  Send(R"({"id":"p","type":"echo"})");
  // The dispatcher itself goes while the workers are still sending through their subscriber.
  manager_.reset();
  for (std::thread& t : probe_.threads) t.join();
  probe_.threads.clear();
  EXPECT_EQ(connection_->Count(), afterShutdown);
  EXPECT_EQ(probe_.created, probe_.destroyed);
}

TEST_F(Dispatcher, AGoneConnectionDropsReplies) {
  std::weak_ptr<RecordingConnection> weak = connection_;
  connection_.reset();
  // Confirms that the dispatcher does not keep the connection alive: the fixture's pointer was the
  // last owner. Send would use that pointer, so the messages go straight to HandleText.
  ASSERT_TRUE(weak.expired());
  manager_->HandleText(R"({"id":"a","type":"echo"})");
  manager_->HandleText(R"({"type":"echo"})");
  // The first message still creates and releases its handler, with its reply dropped. The second
  // has no id, so it creates none, and its error is dropped too.
  EXPECT_EQ(probe_.created, 1);
  EXPECT_EQ(probe_.destroyed, 1);
}

}  // namespace
}  // namespace velm

namespace velm {
namespace {

// The dispatcher's limit of slow requests waiting or running per connection (SubscriberManager.cpp).
constexpr int kSlowInFlight = 8;

class SlowRequests : public Dispatcher {
 protected:
  // The gate is shared by the whole run, so it is closed and emptied for each test, under its lock
  // because an item left from an earlier test may still be using it. The generation is left alone:
  // TearDown raises it.
  void SetUp() override {
    Dispatcher::SetUp();
    std::lock_guard lock(gate_.mutex);
    gate_.open = false;
    gate_.waiting = 0;
    gate_.order.clear();
  }
  void TearDown() override {
    {
      std::lock_guard lock(gate_.mutex);
      // Raised before the dispatchers are shut down, so that items still blocked at a closed gate
      // leave it and their workers are free for the next test.
      ++gate_.generation;
      gate_.changed.notify_all();
    }
    for (auto& page : pages_) page.second.second->Shutdown();
    pages_.clear();
    Dispatcher::TearDown();
  }
  // The gate stays open for the rest of the test, so requests sent afterwards pass without
  // waiting.
  void Open() {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
    gate_.changed.notify_all();
  }
  // True once count items have reached the gate, false if that takes more than 20 seconds. Used
  // with the number of workers, it proves that all of them are occupied.
  bool WaitForWaiting(int count) {
    std::unique_lock lock(gate_.mutex);
    return gate_.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate_.waiting >= count; });
  }
  // The data is dumped on its own first and then put in as a string, since an object there would
  // be ignored and the page name lost.
  std::string Slow(const std::string& id, const std::string& page) {
    return json{{"id", id}, {"type", "slow"}, {"data", json{{"page", page}}.dump()}}.dump();
  }
  // Another page (an origin of its own), or another connection of a page when connection is given: its own
  // dispatcher on its own recording connection.
  SubscriberManager& Page(const std::string& name, const std::string& connection = {}) {
    // The key holds page and connection, but the origin is made from the page name alone.
    // Page("crowd", "0") and Page("crowd", "1") are therefore two dispatchers with one origin. The
    // returned reference stays valid as further pages are added, because std::map does not move
    // its elements.
    auto& page = pages_[name + "/" + connection];
    if (!page.second) {
      page.first = std::make_shared<RecordingConnection>("https://" + name + ".example");
      page.second = CreateSubscriberManager(page.first, nullptr, nullptr, Table());
    }
    return *page.second;
  }

  SlowGate& gate_ = g_slowGate;
  std::map<std::string, std::pair<std::shared_ptr<RecordingConnection>, std::shared_ptr<SubscriberManager>>>
      pages_;
};

TEST_F(SlowRequests, MoreThanTheLimitInFlightAreRefusedWithAnErrorAndTheRestAnsweredInOrder) {
  // The gate is closed, so none of these can be answered yet and each Send comes back empty while
  // its request takes a place.
  for (int i = 0; i < kSlowInFlight; ++i) EXPECT_TRUE(Send(Slow("s" + std::to_string(i), "me")).empty());
  EXPECT_EQ(
      Send(Slow("over", "me")),
      (std::vector<std::string>{
          Error(
              R"("over")",
              R"("Error: Too many slow requests are in progress on this connection (at most 8): send the next one when one has been answered")"),
          End(R"("over")")}));
  Open();
  // The refusal took 2 texts and the eight answers take 2 each: 2 + 2 × 8 = 18.
  ASSERT_TRUE(connection_->WaitFor(2 + 2 * kSlowInFlight));
  const auto texts = connection_->Texts();
  for (int i = 0; i < kSlowInFlight; ++i) {
    const std::string id = "\"s" + std::to_string(i) + "\"";
    // The pair for request i is at 2 + 2i and 3 + 2i: s0 at 2 and 3, s7 at 16 and 17. Answers must
    // come in the order of sending, each with its end marker directly behind it.
    EXPECT_EQ(texts[2 + 2 * i], Result(id, R"({"slow":true})"));
    EXPECT_EQ(texts[3 + 2 * i], End(id));
  }
  // Answered requests free their places.
  manager_->HandleText(Slow("again", "me"));
  ASSERT_TRUE(connection_->WaitFor(4 + 2 * kSlowInFlight));
  EXPECT_EQ(connection_->Texts()[2 + 2 * kSlowInFlight], Result(R"("again")", R"({"slow":true})"));
}

TEST_F(SlowRequests, HundredBusyPagesHoldUpAnotherPagesSlowRequestByOneItemEachAtMost) {
  // Both workers are taken first, so that every page's requests are queued before any runs.
  Page("hold1").HandleText(Slow("h", "hold1"));
  Page("hold2").HandleText(Slow("h", "hold2"));
  ASSERT_TRUE(WaitForWaiting(2));
  for (int p = 0; p < 100; ++p)
    for (int i = 0; i < kSlowInFlight; ++i)
      Page("busy" + std::to_string(p)).HandleText(Slow(std::to_string(i), "busy" + std::to_string(p)));
  // Queued behind 100 × 8 = 800 requests of other pages. A single first-come queue would run all
  // of those before this one.
  Send(Slow("mine", "me"));
  Open();
  ASSERT_TRUE(connection_->WaitFor(2));
  EXPECT_EQ(connection_->Texts()[0], Result(R"("mine")", R"({"slow":true})"));
  // Needed because the workers are still going through the remaining requests and appending to the
  // list while it is read.
  std::lock_guard lock(gate_.mutex);
  const auto mine = std::find(gate_.order.begin(), gate_.order.end(), "me");
  ASSERT_NE(mine, gate_.order.end());
  // Before this page's request ran, no other page had a second one run.
  std::map<std::string, int> before;
  // A count starts at 0 on first sight of a page, so the first entry gives 1 and a second one of
  // the same page would give 2 and fail with its name. The two hold pages are checked in the same
  // way.
  for (auto it = gate_.order.begin(); it != mine; ++it) EXPECT_EQ(++before[*it], 1) << *it;
}

TEST_F(SlowRequests, FortyConnectionsOfOnePageTakeOneTurnLikeAPageWithOne) {
  Page("hold1").HandleText(Slow("h", "hold1"));
  Page("hold2").HandleText(Slow("h", "hold2"));
  ASSERT_TRUE(WaitForWaiting(2));
  // One page with forty connections, a slow request on each: one queue for the page, not forty.
  for (int c = 0; c < 40; ++c) Page("crowd", std::to_string(c)).HandleText(Slow("c", "crowd"));
  // Sent after the crowd's forty requests. With a queue for each connection, it could come behind
  // all of them.
  Send(Slow("mine", "me"));
  Open();
  ASSERT_TRUE(connection_->WaitFor(2));
  std::lock_guard lock(gate_.mutex);
  const auto mine = std::find(gate_.order.begin(), gate_.order.end(), "me");
  ASSERT_NE(mine, gate_.order.end());
  // Each worker ran at most one of the crowd's requests before this page's.
  EXPECT_LE(std::count(gate_.order.begin(), mine, "crowd"), 2);
}

}  // namespace
}  // namespace velm
