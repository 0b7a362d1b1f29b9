// The watchers against the private print server of scripts/test-printers: print job states until the job
// leaves the queue, the hand-over of a print jobs watcher, printer creation, deletion and modification
// events through the dispatcher, the default printer change and the end of a subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "app/HandlerTable.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrintersWatcher.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"
#include "printing/PrinterTestSupport.h"
#include "protocol/Services.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "support/RecordingConnection.h"

namespace velm {
namespace {

using namespace std::chrono_literals;
using test::RecordingConnection;

// What the callbacks of a watched job heard, in order.
class JobLog {
 public:
  PrintJobsWatcher::TJobCallback Callback(std::string tag) {
    return [this, tag](const TPrintJobStatus& status, bool last) {
      std::lock_guard<std::mutex> hold(lock_);
      entries_.push_back({tag, status.ToJSON(), last});
      changed_.notify_all();
    };
  }
  struct Entry {
    std::string Tag;
    json Status;
    bool Last;
  };
  // Waits until count callbacks with last = true have run; everything heard so far.
  std::vector<Entry> WaitForLast(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                    [](const Entry& e) { return e.Last; })) >= count;
    });
    return entries_;
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// A raw job on Raw_Capture through the printer device; its id.
std::uint32_t PrintRawJob(const std::string& title) {
  std::unique_ptr<TPrinter> device = NewPrinterDevice();
  device->SelectPrinter("Raw_Capture");
  device->SetRawMode(true);
  device->Title = title;
  device->BeginDoc();
  const std::string bytes = "watched job " + title + "\n";
  std::size_t written = 0;
  device->Write(bytes.data(), bytes.size(), written);
  return static_cast<std::uint32_t>(device->EndDoc());
}

// A raw job held on the server until released; its id.
std::uint32_t HeldJob(const test::TempDir& dir) {
  const auto file = dir.Path() / "held.txt";
  test::WriteFileText(file, "held job\n");
  const char* server = std::getenv("CUPS_SERVER");
  const auto run =
      test::RunProgram("/usr/bin/lp", {"-d", "Raw_Capture", "-H", "hold", "-o", "raw", file.string()},
                       {std::string("CUPS_SERVER=") + (server ? server : "")});
  std::smatch match;
  if (run.exitCode != 0 || !std::regex_search(run.out, match, std::regex("Raw_Capture-([0-9]+)"))) {
    ADD_FAILURE() << "lp: " << run.out << run.err;
    return 0;
  }
  return static_cast<std::uint32_t>(std::stoul(match[1]));
}

void ReleaseJob(std::uint32_t jobId) {
  const char* server = std::getenv("CUPS_SERVER");
  const auto run = test::RunProgram("/usr/bin/lp", {"-i", std::to_string(jobId), "-H", "resume"},
                                    {std::string("CUPS_SERVER=") + (server ? server : "")});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

class PrintJobsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { logger().UseFile(dir_.Path() / "events.log"); }
  test::TempDir dir_;
  test::ScopedDataDir data_;
};

TEST_F(PrintJobsWatcherTest, ReportsAJobUntilItLeavesTheQueueToEachCallbackInOrder) {
  auto watcher = std::make_shared<TPrintJobsWatcher>(2);
  watcher->Start();
  JobLog log;
  const std::string title = test::UniqueTitle("watched");
  const std::uint32_t jobId = PrintRawJob(title);
  ASSERT_GT(jobId, 0u);
  watcher->WatchJob(jobId, log.Callback("a"));
  watcher->WatchJob(jobId, log.Callback("b"));
  const auto entries = log.WaitForLast(2);
  ASSERT_GE(entries.size(), 2u);
  // Every record reaches a, then b; the last one of each says the job is done.
  ASSERT_EQ(entries.size() % 2, 0u);
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    EXPECT_EQ(entries[i].Tag, "a");
    EXPECT_EQ(entries[i + 1].Tag, "b");
    EXPECT_EQ(entries[i].Status, entries[i + 1].Status);
    EXPECT_EQ(entries[i].Last, i + 2 == entries.size());
  }
  const json& final = entries.back().Status;
  EXPECT_EQ(final["id"], jobId);
  EXPECT_EQ(final["state"], 0x80 | 0x1000);
  EXPECT_EQ(final["state-description"], "PRINTED,COMPLETE");
  EXPECT_EQ(final["name"], title);
  EXPECT_EQ(final["printer"], "Raw_Capture");
  EXPECT_TRUE(final["user"].is_string());
  EXPECT_TRUE(final["date-creation"].is_string());
  EXPECT_TRUE(final["date-completed"].is_string());
  EXPECT_EQ(final.size(), 15u);

  // Forgotten after the last report: a new watch of the same job hears its final state once more.
  JobLog again;
  watcher->WatchJob(jobId, again.Callback("c"));
  const auto late = again.WaitForLast(1, 5s);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Status["state-description"], "PRINTED,COMPLETE");
}

TEST_F(PrintJobsWatcherTest, AJobWatchedAfterItEndedOrUnknownGetsItsFinalStateAtOnce) {
  auto watcher = std::make_shared<TPrintJobsWatcher>(1);
  watcher->Start();
  const std::uint32_t jobId = PrintRawJob(test::UniqueTitle("ended"));
  ASSERT_EQ(test::WaitForJob(static_cast<int>(jobId)), 9);
  JobLog log;
  const auto asked = std::chrono::steady_clock::now();
  watcher->WatchJob(jobId, log.Callback("a"));
  watcher->WatchJob(987654, log.Callback("unknown"));
  const auto entries = log.WaitForLast(2, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.Last);
    if (entry.Tag == "a") {
      EXPECT_EQ(entry.Status["state-description"], "PRINTED,COMPLETE");
    } else {
      EXPECT_EQ(entry.Status, json::parse(R"({"id":987654,"state":256,
      "state-description":"DELETED","completed-pages":null,"date-completed":null,"date-creation":null,
      "date-processing":null,"name":null,"printer":null,"total-pages":null,"user":null,"paper":null,
      "priority":null,"total-bytes":null,"printed-bytes":null})"));
    }
  }
}

TEST_F(PrintJobsWatcherTest, UnwatchedJobsAreNotReported) {
  auto watcher = std::make_shared<TPrintJobsWatcher>(1);
  watcher->Start();
  const std::uint32_t jobId = HeldJob(dir_);
  ASSERT_GT(jobId, 0u);
  JobLog log;
  watcher->WatchJob(jobId, log.Callback("a"));
  watcher->UnwatchJob(jobId);
  ReleaseJob(jobId);
  ASSERT_EQ(test::WaitForJob(static_cast<int>(jobId)), 9);
  std::this_thread::sleep_for(400ms);  // four polls: nothing may arrive (a negative can only be waited out)
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(PrintJobsWatcherTest, AResetHandsRunningWatchesToTheNewWatcher) {
  auto old = std::make_shared<TPrintJobsWatcher>(1);
  old->Start();
  const std::uint32_t held = HeldJob(dir_);
  ASSERT_GT(held, 0u);
  JobLog log;
  old->WatchJob(held, log.Callback("before"));

  auto next = std::make_shared<TPrintJobsWatcher>(2);
  next->Start();
  old->HandOver(next);
  // A dispatcher that still holds the old watcher reaches the new one.
  std::shared_ptr<PrintJobsWatcher> stale = old;
  stale->WatchJob(held, log.Callback("after"));
  ReleaseJob(held);
  const auto entries = log.WaitForLast(2);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].Tag, "before");
  EXPECT_EQ(entries.back().Tag, "after");
  EXPECT_EQ(entries.back().Status["state-description"], "PRINTED,COMPLETE");
  // The old watcher can go while its successor runs on.
  old.reset();
  stale.reset();
  const std::uint32_t another = PrintRawJob(test::UniqueTitle("after_reset"));
  JobLog more;
  next->WatchJob(another, more.Callback("x"));
  EXPECT_EQ(more.WaitForLast(1).back().Status["state-description"], "PRINTED,COMPLETE");
}

// ----------------------------------------------------------------------------- printer watcher requests

class PrinterWatcherRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().UseFile(dir_.Path() / "events.log");
    watcher_ = std::make_shared<TPrintersWatcher>();
    ASSERT_TRUE(watcher_->Start());
    connection_ = std::make_shared<RecordingConnection>();
    manager_ = CreateSubscriberManager(connection_, nullptr, nullptr, AgentMessageTypes());
    auto services = std::make_shared<TServices>();
    services->Add<TPrintersWatcher>(watcher_);
    manager_->SetServices(services);
  }
  void TearDown() override {
    manager_->Shutdown();
    test::Lpadmin({"-x", kTemp});
    test::Lpadmin({"-d", "Eve_Pdf"});
  }

  void Send(const std::string& id, const std::string& type, const json& data = json::object()) {
    manager_->HandleText(json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
  }
  std::vector<json> EnvelopesOf(const std::string& id) {
    std::vector<json> out;
    for (const auto& text : connection_->Texts()) {
      json envelope = json::parse(text);
      if (envelope["id"] == id) out.push_back(envelope);
    }
    return out;
  }
  std::vector<json> EventsOf(const std::string& id) {
    std::vector<json> out;
    for (const auto& envelope : EnvelopesOf(id))
      if (envelope.contains("data") && envelope["data"].contains("event")) out.push_back(envelope["data"]);
    return out;
  }
  // Waits until an event of the request satisfies pred; whether one did.
  template <class Pred>
  bool WaitForEvent(const std::string& id, Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : EventsOf(id))
        if (pred(event)) return true;
      connection_->WaitFor(connection_->Count() + 1, 100ms);
    }
    return false;
  }
  static bool Named(const json& event, const std::string& name) { return event["update"]["Name"] == name; }

  static constexpr const char* kTemp = "Watch_Temp";
  test::TempDir dir_;
  std::shared_ptr<TPrintersWatcher> watcher_;
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
};

TEST_F(PrinterWatcherRequests, CreationDeletionAndModificationSubscribersHearTheirChanges) {
  Send("c", "on_printer_creation");
  Send("d", "on_printer_deletion");
  Send("m", "on_printer_modification");
  ASSERT_TRUE(connection_->WaitFor(3));
  for (const char* id : {"c", "d", "m"}) {
    const auto envelopes = EnvelopesOf(id);
    ASSERT_EQ(envelopes.size(), 1u) << id;
    EXPECT_EQ(envelopes[0]["data"], json({{"result", "OK"}})) << id;
    EXPECT_FALSE(envelopes[0].contains("last")) << id;
  }

  std::unique_ptr<TPrinter> device = NewPrinterDevice();
  ASSERT_FALSE(device->Printers().empty());
  ASSERT_EQ(test::Lpadmin({"-p", kTemp, "-E", "-v", "socket://127.0.0.1:9", "-m", "raw"}).exitCode, 0);
  ASSERT_TRUE(
      WaitForEvent("c", [&](const json& e) { return Named(e, kTemp) && (e["event"].get<int>() & 1); }));
  const auto created = EventsOf("c");
  for (const auto& event : created) {
    EXPECT_TRUE(event["event"].get<int>() & 1) << event.dump();
    EXPECT_EQ(event["update"].size(), 85u);
  }
  EXPECT_EQ(created.front()["update"]["PortName"], "socket://127.0.0.1:9");
  // The list refresh that a new printer brings reaches the modification subscriber.
  ASSERT_TRUE(WaitForEvent("m", [](const json& e) {
    return e["event"] == 2 && e["update"]["Parameters"] == "Printers_List_Refreshed";
  }));
  // The refresh comes before the change: a page that asks for the printers on hearing of the new one finds
  // it.
  {
    const auto texts = connection_->Texts();
    auto first = [&](const std::string& id, auto pred) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const json envelope = json::parse(texts[i]);
        if (envelope["id"] == id && envelope.contains("data") && envelope["data"].contains("event") &&
            pred(envelope["data"]))
          return i;
      }
      return texts.size();
    };
    const std::size_t refreshed =
        first("m", [](const json& e) { return e["update"]["Parameters"] == "Printers_List_Refreshed"; });
    const std::size_t added = first("c", [&](const json& e) { return Named(e, kTemp); });
    EXPECT_LT(refreshed, added);
  }
  // A device that listed the printers before the refresh selects the new one.
  EXPECT_NO_THROW(device->SelectPrinter(kTemp));
  EXPECT_EQ(device->PrinterName(), kTemp);
  EXPECT_TRUE(EventsOf("d").empty());

  ASSERT_EQ(test::Lpadmin({"-x", kTemp}).exitCode, 0);
  ASSERT_TRUE(
      WaitForEvent("d", [&](const json& e) { return Named(e, kTemp) && (e["event"].get<int>() & 4); }))
      << json(EventsOf("d")).dump() << json(EventsOf("m")).dump();
  for (const auto& event : EventsOf("d")) EXPECT_TRUE(event["event"].get<int>() & 4) << event.dump();
  for (const auto& event : EventsOf("m"))
    EXPECT_TRUE(event["event"].get<unsigned>() & 0xFFFFFFFAu) << event.dump();
  for (const auto& event : EventsOf("c")) EXPECT_TRUE(event["event"].get<int>() & 1) << event.dump();
}

TEST_F(PrinterWatcherRequests, ADefaultPrinterChangeReachesModificationSubscribersOnly) {
  Send("c", "on_printer_creation");
  Send("m", "on_printer_modification");
  ASSERT_TRUE(connection_->WaitFor(2));
  ASSERT_EQ(test::Lpadmin({"-d", "Eve_Office"}).exitCode, 0);
  ASSERT_TRUE(WaitForEvent("m", [](const json& e) {
    return e["event"] == 2 && e["update"]["IsDefault"] == true && e["update"]["Name"] == "Eve_Office";
  }));
  EXPECT_TRUE(EventsOf("c").empty());
}

TEST_F(PrinterWatcherRequests, CloseTrueEndsTheSubscriptionAndCloseFalseDoesNot) {
  Send("m", "on_printer_modification");
  ASSERT_TRUE(connection_->WaitFor(1));
  Send("m", "on_printer_modification", {{"close", false}});
  Send("m", "on_printer_modification", {{"other", 1}});
  Send("r", "refresh_printers");
  ASSERT_TRUE(WaitForEvent(
      "m", [](const json& e) { return e["update"]["Parameters"] == "Printers_List_Refreshed"; }));
  EXPECT_EQ(EnvelopesOf("r").back(), json::parse(R"({"id":"r","type":"message","last":true})"));
  for (const auto& envelope : EnvelopesOf("m")) EXPECT_FALSE(envelope.contains("last"));

  Send("c", "on_printer_creation");
  ASSERT_EQ(watcher_->SubscriptionCount(), 2u);
  Send("m", "on_printer_modification", {{"close", true}});
  EXPECT_EQ(watcher_->SubscriptionCount(), 1u);
  const auto ended = EnvelopesOf("m");
  ASSERT_TRUE(ended.back().contains("last"));
  const std::size_t count = ended.size();
  // Gone from the watcher: a further change (reported on this thread before the call returns) reaches
  // nobody under that id.
  watcher_->RefreshPrinters();
  EXPECT_EQ(EnvelopesOf("m").size(), count);
  // The connection's end takes its subscriptions with it.
  manager_->Shutdown();
  EXPECT_EQ(watcher_->SubscriptionCount(), 0u);
}

TEST(PrinterWatcherRequestsWithoutWatcher, AreAnsweredWithTheirErrors) {
  auto connection = std::make_shared<RecordingConnection>();
  auto manager = CreateSubscriberManager(connection, nullptr, nullptr, AgentMessageTypes());
  auto creation = test::SendRequest(*manager, *connection, "c", "on_printer_creation");
  ASSERT_EQ(creation.size(), 2u);
  EXPECT_EQ(creation[0]["type"], "error");
  EXPECT_EQ(creation[0]["data"], "The watcher is not running");
  auto refresh = test::SendRequest(*manager, *connection, "r", "refresh_printers");
  ASSERT_EQ(refresh.size(), 2u);
  EXPECT_EQ(refresh[0]["data"], "Failed to refresh printers.");
  manager->Shutdown();
}

}  // namespace
}  // namespace velm
