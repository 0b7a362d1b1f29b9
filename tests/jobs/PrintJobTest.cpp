// Print jobs end to end through the dispatcher: the private print server's socket-captured raw queue
// (Raw_Capture, also the default printer here through LPDEST), a local TCP listener for the network
// target and a pseudo-terminal for the serial target. Document kinds are not part of this floor: a
// small kind registered here prints each pass's page list as a raw document, so the passes, their print
// server jobs and the prompt between them can be checked on what the queue captured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/HandlerTable.h"
#include "config/ConfigManager.h"
#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/JobTestSupport.h"
#include "jobs/PrintJobHandler.h"
#include "printers/PrintJobsWatcher.h"
#include "documents/FileBase.h"
#include "documents/FileGeneric.h"
#include "printing/HarPrinters.h"
#include "printing/PrinterTestSupport.h"
#include "protocol/MessageTypes.h"
#include "runtime/Desktop.h"
#include "runtime/EventLog.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

// What happened, in order: "job:<id>" for each print pass, "prompt:<text>" for each duplex prompt.
std::mutex g_eventsMutex;  // guards g_events (job runner and test thread)
// Filled by PrintPages of TPageListFile and by the desktop's waiting prompt, and emptied in SetUp,
// so a test can check exact event counts for its own jobs.
std::vector<std::string> g_events;
void AddEvent(const std::string& e) {
  std::lock_guard lock(g_eventsMutex);
  g_events.push_back(e);
}
// Returns a copy made under the lock, so a test can walk through it while the job runner still
// adds events.
std::vector<std::string> Events() {
  std::lock_guard lock(g_eventsMutex);
  return g_events;
}

// The stand-in document kind: the file holds "<pages>|<tag>"; each pass prints "pages:<list>|<tag>".
class TPageListFile : public TFileBase {
 public:
  using TFileBase::TFileBase;
  // The page count is the number before the bar: "5|tag" counts as 5 pages. A file that doesn't
  // start with a number makes std::stoi throw.
  std::int32_t GetPageCount() override { return std::stoi(Content().substr(0, Content().find('|'))); }
  // For a file "3|btag" and the pages "3" and "1" the document is "pages:3,1|btag". The bar comes
  // from the file's own text, so a file without one makes substr throw.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override {
    std::string text = "pages:";
    for (std::size_t i = 0; i < pages.size(); ++i) text += (i ? "," : "") + pages[i];
    text += Content().substr(Content().find('|'));
    // Raw mode is chosen before the document opens; the tests look for exactly this text in what
    // the queue captured.
    Device.SetRawMode(true);
    Device.BeginDoc();
    std::size_t written = 0;
    Device.Write(text.data(), text.size(), written);
    // EndDoc gives the print server's job id. It goes back to the caller and into the events, so
    // that a test can match a pass with the status objects that carry the same id.
    const auto id = static_cast<std::uint32_t>(Device.EndDoc());
    AddEvent("job:" + std::to_string(id));
    return id;
  }

 private:
  // Reads the file afresh on each call, so nothing is carried from one pass to the next.
  std::string Content() { return ReadFileText(FileName); }
};

// A desktop that answers without a user. It has no scripted answer to a choice of printer, and the
// tests expect a job with a type 5 target to end as cancelled by the user.
class ScriptedDesktop : public Desktop {
 public:
  void ShowInformation(const std::string&, const std::string&) override {}
  void ShowError(const std::string&, const std::string&) override {}
  void SetServerStatus(ServerStatus, const std::string&) override {}
  // Answers before AskSite returns, with a default-constructed decision.
  void AskSite(const std::string&, std::function<void(SiteDecision)> done) override { done({}); }
  bool AskYesNo(const std::string&, const std::string&) override { return true; }
  // Returns at once, so the second duplex pass follows without waiting for anyone. The event it
  // leaves shows whether the prompt came between the two passes.
  void ShowInformationAndWait(const std::string&, const std::string& text) override {
    AddEvent("prompt:" + text);
  }
};

// Accepts connections on 127.0.0.1 and keeps everything they send.
class TcpSink {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then reads back which one.
  // The thread starts last, when the socket already listens and port_ is set; a client that
  // connects right after construction is queued until the thread accepts it.
  TcpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both an input and an output: getsockname reads the room available here and writes back the
    // length it used.
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // stop_ is looked at between connections. Once a connection is accepted it is read until the
      // peer closes it, so a client has to close its end before the destructor can finish.
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit brings the loop back to stop_ when nobody connects; a blocking accept
        // would leave the destructor waiting in join.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        // Counted before anything is read, so a connection that sends no data shows up too.
        if (c >= 0) ++connections_;
        char buffer[65536];
        ssize_t n;
        // The lock is taken after read has returned, not around it, so Data() isn't held up while
        // the sink waits for more bytes.
        while (c >= 0 && (n = ::read(c, buffer, sizeof buffer)) > 0) {
          std::lock_guard lock(mutex_);
          data_.append(buffer, static_cast<std::size_t>(n));
        }
        if (c >= 0) ::close(c);
      }
    });
  }
  // The order matters: stop_ lets the loop end, join waits for it, and the socket is closed once
  // the thread no longer polls it.
  ~TcpSink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }
  // A copy of what has arrived so far. The sink reads on its own thread, so a job can be reported
  // done before its last bytes are here; tests that expect data poll this through WaitFor.
  std::string Data() {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  int fd_ = -1;
  // Written before the thread starts and not changed afterwards, so it needs no lock.
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;  // guards data_ (listener thread and test thread)
  std::string data_;
  std::thread thread_;  // accepts and reads the connections one after another
};

// Type 1 names an installed printer. The other targets in these tests are type 3 (serial port),
// type 4 (network address) and type 5 (the user chooses).
const json kCapture = {{"type", 1}, {"name", "Raw_Capture"}};

// Each test gets a new connection and subscriber manager, while the file kind, the temporary
// directory and the jobs watcher are shared by the suite. A test builds a payload, passes it to
// Send and checks the replies, then what the queue, the sink or the terminal received, and often
// that no job folder is left.
class PrintJobs : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The directory is static because TMPDIR goes on
  // pointing to it after this function has returned.
  static void SetUpTestSuite() {
    // Metadata entries with file_type 5 reach this kind, so the "PDF" files of these tests are the
    // short "<pages>|<tag>" texts and not real documents.
    RegisterFileKind(TFileKind::Pdf, [](TJobFileInfo& info, TPrinter& device) {
      return std::make_unique<TPageListFile>(info, device);
    });
    // Job folders land in a directory of this test's own, so that their removal can be checked.
    static TempDir tmp;
    ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  }
  void SetUp() override {
    {
      // Jobs print on another thread, so even the clearing takes the lock.
      std::lock_guard lock(g_eventsMutex);
      g_events.clear();
    }
    connection_ = std::make_shared<RecordingConnection>();
    manager_ = CreateSubscriberManager(connection_, &desktop_, nullptr, AgentMessageTypes());
    // The agent's own print jobs watcher follows the jobs, as it does for every dispatcher of the agent.
    auto services = std::make_shared<TServices>();
    // The services are in place before the first message is handled: the watcher supplies the job
    // states that end a request, and the destination check decides on network targets.
    services->Add<PrintJobsWatcher>(Watcher());
    // Registered under the interface type, while the fixture keeps the concrete list. Both share
    // one object, so an Allow call in the middle of a test applies to the jobs sent after it.
    services->Add<TDestinationCheck>(destinations_);
    manager_->SetServices(services);
  }
  // Runs while desktop_ still exists, which the manager knows by address.
  // JobKeepsPrintingWhenItsPageHasGone shuts the manager down itself, so there Shutdown is called
  // twice and has to tolerate that.
  void TearDown() override { manager_->Shutdown(); }
  static std::shared_ptr<TPrintJobsWatcher> Watcher() { return SharedJobsWatcher(); }

  // Replies are picked out by request id, so a test that sends several jobs gives each its own id;
  // a repeated id would mix the replies of two jobs.
  std::vector<json> Send(const std::string& payload, const std::string& id, bool group = false) {
    manager_->HandleBinary(BinaryMessage(payload, id, group));
    return RepliesOf(*connection_, id);
  }
  // A job folder is recognised by the prefix "pfg"; rfind with position 0 matches at the start of
  // the name alone. temp_directory_path follows TMPDIR, so folders outside the suite's own
  // directory aren't counted. Static, so that a lambda can call it without capturing the fixture.
  static std::vector<fs::path> JobFolders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().rfind("pfg", 0) == 0) out.push_back(e.path());
    return out;
  }

  // Declared before manager_, so it is destroyed after it.
  ScriptedDesktop desktop_;
  // The allow list of the jobs: the loopback sinks and servers are reached only through it.
  std::shared_ptr<ListedDestinations> destinations_ = std::make_shared<ListedDestinations>();
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
};

// The first result of a payload that was accepted. A payload refused while parsing gets an error
// and no result at all.
const json kParsingOk = {{"result", "Parsing OK. Starting printing"}};

// The ids of the status objects among results, in order, with whether the job was complete.
std::vector<std::pair<std::uint32_t, std::string>> Statuses(const std::vector<json>& results) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  // Results also hold the parsing and done objects, and the cancellation object with id -1. None
  // of these has a state-description, so the test for that key keeps the negative id away from the
  // unsigned conversion.
  for (const json& r : results)
    if (r.contains("state-description"))
      out.emplace_back(r["id"].get<std::uint32_t>(), r["state-description"].get<std::string>());
  return out;
}

TEST_F(PrintJobs, RawJobWithCopiesArrivesRepeatedInOneDocument) {
  // The "PCC=3|" prefix asks for three copies and is itself part of what is printed: it is
  // repeated with the data in each copy.
  const std::string data = "PCC=3|" + UniqueTitle("raw") + "\x1b\x00\xff end";
  const auto replies = Send(JobPayload(data, kCapture), "raw00001");
  const auto results = Results(replies);
  // At least the parsing result, one status of the print server job and the done object.
  ASSERT_GE(results.size(), 3u) << json(replies).dump();
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_EQ(results.back(), kDone);
  EXPECT_TRUE(Errors(replies).empty());
  const auto statuses = Statuses(results);
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back().second.find("COMPLETE"), std::string::npos) << "done follows the job's end";
  // The three copies are looked for as one run of bytes, so three separate jobs of one copy would
  // not pass.
  EXPECT_FALSE(WaitForCapture(data + data + data).empty());
  EXPECT_TRUE(JobFolders().empty()) << "the job folder goes when the job has ended";
}

// Zero copies counts as success: the request ends with the done object and a line in the log, on
// the installed printer and on the network target alike.
TEST_F(PrintJobs, RawDataAskingForNoCopiesSendsNothingOnAnyTarget) {
  TempDir logs;
  logger().UseFile(logs.Path() / "events.log");
  TcpSink sink;
  const std::string data = "PCC=0|" + UniqueTitle("none");
  // The queue would print one copy if it were sent any: no print server job at all.
  auto replies = Send(JobPayload(data, kCapture), "pcc00001");
  // Exactly two results: a print server job would have added status objects between them.
  EXPECT_EQ(Results(replies), (std::vector<json>{kParsingOk, kDone}));
  // The sink is not on the allow list here, yet the job ends as done: with nothing to send, the
  // destination isn't refused.
  replies = Send(JobPayload(data, {{"type", 4}, {"ip", "127.0.0.1"}, {"port", sink.Port()}}), "pcc00002");
  EXPECT_EQ(Results(replies), (std::vector<json>{kParsingOk, kDone}));
  EXPECT_TRUE(Errors(replies).empty());
  const std::string log = ReadFileText(logs.Path() / "events.log");
  std::size_t lines = 0;
  // Counts the matches: each search starts one character after the previous match, without which
  // find would return the same place forever. The two jobs should have left one line each.
  for (std::size_t at = 0;
       (at = log.find("asks for 0 copies (PCC=0): nothing was sent", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_TRUE(sink.Data().empty());
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, NetworkTargetByHostNameAndSerialTargetWithTwoCopies) {
  TcpSink sink;
  destinations_->Allow("localhost:" + std::to_string(sink.Port()));
  const std::string data = "PCC=2|" + UniqueTitle("net");
  auto replies =
      Send(JobPayload(data, {{"type", 4}, {"dns", "localhost"}, {"port", sink.Port()}}), "net00001");
  EXPECT_EQ(Results(replies), (std::vector<json>{kParsingOk, kDone}));
  // The done object can arrive before the sink's thread has read the last bytes, hence the wait.
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return sink.Data() == data + data; })) << sink.Data();

  // The slave end plays the serial port that the job opens by name; the test reads on the master
  // end what was written to it.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string port = ::ttyname(slave);
  std::mutex receivedMutex;  // guards received (reader thread and test thread)
  std::string received;
  auto receivedSize = [&] {
    std::lock_guard lock(receivedMutex);
    return received.size();
  };
  std::atomic<bool> stop{false};
  // Reads while the job prints. A pseudo-terminal buffers only a few kilobytes, and two copies of
  // the label are more than 6000 bytes, so without a reader the job's writes could block.
  std::thread reader([&] {
    char buffer[4096];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        std::lock_guard lock(receivedMutex);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      }
    }
  });
  std::string label(3000, 'L');
  label += UniqueTitle("serial");
  const json serial = {{"type", 3},   {"port", port},   {"baud_rate", 9600}, {"data_bits", 0},
                       {"parity", 0}, {"stop_bits", 0}, {"flow_control", 0}};
  // Here the copies come from the metadata, so the port gets the label twice with no "PCC="
  // prefix. The raw job after it carries its count in the prefix, which is sent along.
  replies = Send(JobPayload(MakeZip({{"metadata.json", R"([{"file_name":"label.zpl","copies":2}])"},
                                     {"label.zpl", label}}),
                            serial),
                 "ser00001");
  EXPECT_EQ(Results(replies), (std::vector<json>{kParsingOk, kDone}));
  // Waits for at least the expected size; the comparison after the reader has ended then shows
  // bytes that are wrong or too many.
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return receivedSize() >= 2 * label.size(); }));
  // Raw data goes from its place in the spooled message, copies included.
  const std::string raw = "PCC=2|" + UniqueTitle("serialraw");
  replies = Send(JobPayload(raw, serial), "ser00002");
  EXPECT_EQ(Results(replies), (std::vector<json>{kParsingOk, kDone}));
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return receivedSize() >= 2 * label.size() + 2 * raw.size(); }));
  // The reader sees this within its 50 ms poll. After the join no other thread touches received,
  // so it is compared without the lock.
  stop = true;
  reader.join();
  EXPECT_EQ(received, label + label + raw + raw);
  ::close(slave);
  ::close(master);

  // Names that are no serial device are refused at once.
  int n = 0;
  // Neither path is accepted as a serial port, although /dev/null is a character device just as a
  // serial port is.
  for (const std::string name : {"/etc/passwd", "/dev/null"}) {
    json d = serial;
    d["port"] = name;
    replies = Send(JobPayload("x", d), "prt0000" + std::to_string(++n));
    EXPECT_EQ(Errors(replies), std::vector<std::string>{"Job cancelled: Could not print to port \"" + name +
                                                        "\": it is not a serial port"});
  }
  EXPECT_TRUE(JobFolders().empty());
}

// The serial target on its own, with a short open limit in place of 180 s.
TEST_F(PrintJobs, TheSerialTargetWaitsForAMissingOrHeldPortAndRefusesTerminalsAtOnce) {
  // Holds no port: the print helper adds the one to be tried.
  const json params = {{"type", 3},   {"baud_rate", 9600}, {"data_bits", 0},
                       {"parity", 0}, {"stop_bits", 0},    {"flow_control", 0}};
  TempDir dir;
  WriteFileText(dir.Path() / "data.bin", "label");
  TJobFileRAW info;
  info.FileName = "data.bin";
  info.Folder = dir.Path().string() + "/";
  info.Copies = 1;
  std::unique_ptr<TPrinter> device = NewPrinterDevice();
  // Runs the target directly, without the dispatcher, and turns the outcome into text: "printed"
  // or the message of the exception, so that success and failure are compared in the same way.
  auto print = [&](const std::string& port) -> std::string {
    json d = params;
    d["port"] = port;
    TSerialPrinter target(d);
    // Long enough for the port that is released after 500 ms, and short enough to wait out twice
    // in one test.
    target.OpenTimeoutMs = 1500;
    target.Copies = 1;
    try {
      target.Print(info, *device);
      return "printed";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  using Clock = std::chrono::steady_clock;

  // Missing until the limit: the time-out error (it failed at once before).
  auto start = Clock::now();
  EXPECT_EQ(print((dir.Path() / "ttyLater").string()),
            "Could not open port " + (dir.Path() / "ttyLater").string() + ". Timeout");
  // A little under the limit of 1500 ms, to leave room for timer inaccuracy.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));

  // Held by a serial session (the same lock) for part of the limit: the job waits for it, then prints.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string port = ::ttyname(slave);
  // O_NOCTTY keeps the port from becoming the controlling terminal of the test program, which
  // would turn the case of a held port into that of a terminal in use.
  const int holder = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  // An flock lock belongs to the open file description, so this one conflicts with the target's
  // own open of the port even within one process. It goes when holder, its only descriptor, is
  // closed.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(holder);
  });
  start = Clock::now();
  EXPECT_EQ(print(port), "printed");
  // The port is released after about 500 ms: a faster success would mean that the lock was
  // ignored.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
  release.join();
  char buffer[16] = {};
  // Exactly the five bytes of "label": one copy, with nothing added around it.
  EXPECT_EQ(::read(master, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "label");

  // Held for longer than the limit: the time-out error.
  const int keeper = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  // Held until after the print call has returned, so the whole 1500 ms pass and the error is the
  // same as for a missing port.
  ASSERT_EQ(::flock(keeper, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(print(port), "Could not open port " + port + ". Timeout");
  ::close(keeper);

  // Another process's terminal (its controlling terminal): refused at once, nothing written.
  int ready[2];
  // The child writes one byte here once the terminal is its own. Without that signal the parent
  // could print before the terminal is in use.
  ASSERT_EQ(::pipe(ready), 0);
  // The child makes plain system calls and leaves through _exit: after a fork in a program with
  // threads, locks held by the other threads stay locked in the child, and exit handlers belong to
  // the parent.
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::close(ready[0]);
    // TIOCSCTTY works for a session leader without a controlling terminal, which setsid makes of
    // the child.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // The terminal counts as in use as long as this session leader lives, so the child stays until
    // it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child fails early it exits without writing. The parent has closed its own write end, so
  // read then returns 0 and the assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  start = Clock::now();
  EXPECT_EQ(print(port), "Could not print to port \"" + port + "\": it is a terminal in use");
  // Below the open limit of 1500 ms: the refusal comes without waiting for the terminal to become
  // free.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ::close(slave);
  ::close(master);
}

TEST_F(PrintJobs, ZipJobEndsAfterBothPrintServerJobs) {
  const std::string tag = UniqueTitle("zip");
  // The first file has no range and prints pages 1,2 of its two; the second keeps the order of its
  // range, 3,1, rather than sorting it.
  const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1,"file_type":5},
                                                        {"file_name":"b.pdf","copies":1,"file_type":5,"range":"3,1"}])"},
                                   {"a.pdf", "2|a" + tag},
                                   {"b.pdf", "3|b" + tag}});
  const auto replies = Send(JobPayload(zip, kCapture), "zip00001");
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_EQ(results.back(), kDone);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // Both jobs were reported complete before the completion.
  for (const std::string& event : events) {
    // Skips the four characters of "job:" to get the id.
    const auto id = static_cast<std::uint32_t>(std::stoul(event.substr(4)));
    bool complete = false;
    // A job can have several status objects, so one with COMPLETE under this id is enough. The
    // done object is the last result, so that status came before it.
    for (const auto& [sid, state] : Statuses(results))
      complete |= sid == id && state.find("COMPLETE") != std::string::npos;
    EXPECT_TRUE(complete) << event;
  }
  EXPECT_FALSE(WaitForCapture("pages:1,2|a" + tag).empty());
  EXPECT_FALSE(WaitForCapture("pages:3,1|b" + tag).empty());
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, JobsTheBackendFailsOrTheirUserCancelsAreNoSuccess) {
  // The backend of Fails_Jam fails every job and the print server aborts it: both files of the request
  // print, and the request ends with an error naming each with the printer's reason.
  const std::string tag = UniqueTitle("jam");
  const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1,"file_type":5},
                                                        {"file_name":"b.pdf","copies":1,"file_type":5}])"},
                                   {"a.pdf", "1|a" + tag},
                                   {"b.pdf", "1|b" + tag}});
  auto replies = Send(JobPayload(zip, {{"type", 1}, {"name", "Fails_Jam"}}), "jam00001");
  auto results = Results(replies);
  ASSERT_GE(results.size(), 3u) << json(replies).dump();
  EXPECT_EQ(results.front(), kParsingOk);
  // The request ends with the status of the aborted job in place of the done object.
  EXPECT_EQ(results.back()["state-description"], "ERROR,DELETED") << json(replies).dump();
  EXPECT_EQ(Events().size(), 2u) << "the second file prints after the first failed";
  // The failures of both files are gathered into a single error, joined by "; ", and not reported
  // one by one.
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Could not print a.pdf on Fails_Jam: Paper jam in the "
                                                      "test backend; Could not print b.pdf on Fails_Jam: "
                                                      "Paper jam in the test backend"});
  EXPECT_TRUE(replies.back().contains("last"));
  EXPECT_TRUE(JobFolders().empty());

  // A job its user cancels on the print server (here on the stopped queue, where it waits) ends with the
  // cancellation object.
  const std::string queue = "Fails_Jam";
  const char* server = std::getenv("CUPS_SERVER");
  // Points the command line tools at the same print server as the agent, so that the queue is
  // disabled and the job cancelled there.
  const std::vector<std::string> env{std::string("CUPS_SERVER=") + (server ? server : "")};
  // A disabled queue still accepts jobs but doesn't start them, so the job stays pending until it
  // is cancelled and the failing backend doesn't get it.
  ASSERT_EQ(RunProgram("/usr/sbin/cupsdisable", {queue}, env).exitCode, 0);
  // Started before the job is sent, because the request doesn't end until the job has been
  // cancelled.
  std::thread canceller([&] {
    // The job appears once the agent has sent it; its user cancels it.
    ChildProcess::WaitFor([&] {
      // lpstat lists a waiting job as queue and number, such as "Fails_Jam-12"; the expression
      // captures the 12, which is what cancel is given. Until the job is listed the lambda returns
      // false and is tried again.
      const RunResult jobs = RunProgram("/usr/bin/lpstat", {"-o", queue}, env);
      std::smatch match;
      const std::regex id(queue + "-([0-9]+)");
      if (!std::regex_search(jobs.out, match, id)) return false;
      return RunProgram("/usr/bin/cancel", {match[1].str()}, env).exitCode == 0;
    });
  });
  replies = Send(JobPayload("to be cancelled", {{"type", 1}, {"name", queue}}), "cnc00001");
  // The queue is enabled again after the cancellation; earlier, the job could start and end as a
  // backend failure instead.
  canceller.join();
  EXPECT_EQ(RunProgram("/usr/sbin/cupsenable", {queue}, env).exitCode, 0);
  results = Results(replies);
  ASSERT_GE(results.size(), 2u) << json(replies).dump();
  // A cancelled job reads "DELETED", an aborted one "ERROR,DELETED". The status comes just before
  // the cancellation object, which is last.
  EXPECT_EQ(results[results.size() - 2]["state-description"], "DELETED") << json(replies).dump();
  const std::string description = results.back().value("description", "");
  // The text contains the job's number, which the test doesn't know, so its beginning and its
  // ending phrase are checked separately.
  EXPECT_EQ(description.rfind("Job cancelled: print job ", 0), 0u) << json(replies).dump();
  EXPECT_NE(description.find("was cancelled by its user on the print server"), std::string::npos);
  EXPECT_EQ(Errors(replies), std::vector<std::string>{description});
}

// For five pages the first pass prints the even pages from the back, 4,2, and the second the odd
// ones forwards, 1,3,5. The prompt comes between them, for the paper to be put back.
TEST_F(PrintJobs, ManualDuplexPromptsBetweenItsTwoJobs) {
  const std::string tag = UniqueTitle("duplex");
  const std::string zip =
      MakeZip({{"metadata.json", R"([{"file_name":"d.pdf","copies":1,"file_type":5,"manual_duplex":true}])"},
               {"d.pdf", "5|" + tag}});
  const auto replies = Send(JobPayload(zip, kCapture), "dup00001");
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), kDone);
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].substr(0, 4), "job:");
  EXPECT_EQ(events[1], std::string("prompt:") + TPrintJobHandler::kDuplexText);
  EXPECT_EQ(events[2].substr(0, 4), "job:");
  // A set, because each job may report several states: repeated ids collapse, and two remain for
  // the two passes.
  std::set<std::uint32_t> watched;
  for (const auto& [id, state] : Statuses(results)) watched.insert(id);
  EXPECT_EQ(watched.size(), 2u) << "both passes are watched";
  EXPECT_FALSE(WaitForCapture("pages:4,2|" + tag).empty());
  EXPECT_FALSE(WaitForCapture("pages:1,3,5|" + tag).empty());
}

// A bad range is found when its file's turn comes, not while parsing: the request still starts
// with the parsing result and the first file's print stands. In "1-2,x" the good part isn't
// printed either.
TEST_F(PrintJobs, InvalidRangeOnTheSecondFileCancelsAfterTheFirst) {
  const std::string tag = UniqueTitle("range");
  const std::string zip = MakeZip({{"metadata.json", R"([{"file_name":"a.pdf","copies":1,"file_type":5},
                                                        {"file_name":"b.pdf","copies":1,"file_type":5,"range":"1-2,x"}])"},
                                   {"a.pdf", "1|" + tag},
                                   {"b.pdf", "3|" + tag}});
  const auto replies = Send(JobPayload(zip, kCapture), "rng00001");
  // The id is -1 because no print server job belongs to the cancelled file.
  const json cancel = {
      {"file", "b.pdf"}, {"id", -1}, {"description", "Job cancelled: b.pdf: Invalid Page Range"}};
  const auto results = Results(replies);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_EQ(results.back(), cancel);
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Job cancelled: b.pdf: Invalid Page Range"});
  EXPECT_TRUE(replies.back().contains("last"));
  EXPECT_EQ(Events().size(), 1u) << "nothing of the second file printed";
  EXPECT_FALSE(WaitForCapture("pages:1|" + tag).empty());
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, ADownloadBeyondTheBoundCancelsTheJobAfterTheFilesBeforeIt) {
  // Created before the setting is written, so that the 1 MB limit goes into this test's own
  // settings.
  ScopedDataDir data;  // the agent's settings of this test
  TConfigManager::WriteString("MaxDownloadSizeMB", "1");
  LoopbackHttpServer server;
  TcpSink sink;
  // The file server and the sink are both on loopback, so the download needs an entry of its own
  // besides the printer's.
  destinations_->Allow("127.0.0.1:" + std::to_string(server.Port()));
  destinations_->Allow("127.0.0.1:" + std::to_string(sink.Port()));
  // With file_content_type 4 an entry holds a JSON object with the address of the file, not the
  // file itself. The first is 1000 bytes; the second is 3000000, well over the limit of 1 MB.
  const std::string zip =
      MakeZip({{"metadata.json", R"([{"file_name":"small.prn","copies":1,"file_content_type":4},
                                     {"file_name":"large.prn","copies":1,"file_content_type":4}])"},
               {"small.prn", json{{"url", server.Url("/1000")}}.dump()},
               {"large.prn", json{{"url", server.Url("/stream/3000000")}}.dump()}});
  const auto replies =
      Send(JobPayload(zip, {{"type", 4}, {"ip", "127.0.0.1"}, {"port", sink.Port()}}), "dl000001");
  const std::string error =
      "Job cancelled: Download of \"large.prn\" failed: the file is larger than 1 MB (setting "
      "MaxDownloadSizeMB)";
  EXPECT_EQ(Errors(replies), std::vector<std::string>{error});
  const auto results = Results(replies);
  ASSERT_GE(results.size(), 2u) << json(replies).dump();
  EXPECT_EQ(results.front(), kParsingOk);
  EXPECT_EQ(results.back()["description"], error);
  // The first file went out whole; nothing of the second did.
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return sink.Data().size() >= 1000; }));
  // An exact comparison: the part of the large file that came in before the limit was reached is
  // not printed.
  EXPECT_EQ(sink.Data(), std::string(1000, 'x'));
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, UnknownInstalledPrinterFallsBackOnlyWithUseDefault) {
  const std::string data = UniqueTitle("fallback");
  auto replies =
      Send(JobPayload(data, {{"type", 1}, {"name", "No_Such_Printer"}, {"use_default", true}}), "def00001");
  EXPECT_EQ(Results(replies).back(), kDone);
  EXPECT_FALSE(WaitForCapture(data).empty()) << "the default printer (Raw_Capture here) got it";

  // The same unknown printer without use_default: the job is cancelled rather than printed on a
  // printer that wasn't asked for.
  replies = Send(JobPayload(data, {{"type", 1}, {"name", "No_Such_Printer"}}), "def00002");
  EXPECT_EQ(Errors(replies),
            std::vector<std::string>{"Job cancelled: Printer \"No_Such_Printer\" doesn't exist."});

  // Type 5 leaves the choice to the user, and this desktop chooses nothing.
  replies = Send(JobPayload(data, {{"type", 5}}), "def00003");
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Job cancelled: User has cancelled the operation."});
}

TEST_F(PrintJobs, JobKeepsPrintingWhenItsPageHasGone) {
  const std::string data = UniqueTitle("orphan") + std::string(100000, 'o');
  // Handed over without Send, since the replies don't matter here: the connection's side is shut
  // down right after the message.
  manager_->HandleBinary(BinaryMessage(JobPayload(data, kCapture), "gone0001"));
  manager_->Shutdown();
  EXPECT_FALSE(WaitForCapture(data).empty());
  // No reply tells when the job has ended, so the folder's removal is polled for up to 20 s.
  EXPECT_TRUE(ChildProcess::WaitFor([] { return JobFolders().empty(); }, 20000))
      << "and its folder still goes";
}

TEST_F(PrintJobs, RefusedPayloadsPrintNothing) {
  // The first two names leave the job folder, by ".." and by an absolute path; the second has no
  // entry in the ZIP at all, so the name alone is reason enough. In the third the type is the text
  // "1" and not a number.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {JobPayload(
           MakeZip({{"metadata.json", R"([{"file_name":"../evil.pdf","copies":1}])"}, {"../evil.pdf", "x"}}),
           kCapture),
       "FileInfo invalid. The file name \"../evil.pdf\" leaves the job folder"},
      {JobPayload(MakeZip({{"metadata.json", R"([{"file_name":"/tmp/evil.pdf","copies":1}])"}}), kCapture),
       "FileInfo invalid. The file name \"/tmp/evil.pdf\" leaves the job folder"},
      {JobPayloadText("x", R"({"type":"1"})"), "ClientPrintJob parsing error: Invalid printer type"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto replies = Send(c.payload, "bad0000" + std::to_string(++n));
    // Not even the parsing result: these payloads fail before printing is announced.
    EXPECT_TRUE(Results(replies).empty());
    EXPECT_EQ(Errors(replies), std::vector<std::string>{c.error});
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(replies.back().contains("last"));
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, NetworkTargetsReachPrintingPortsAtPublicAddressesUnlessAllowListed) {
  TcpSink sink;
  // The port check names the destination in this form in its error, and the allow list takes the
  // same form.
  const std::string destination = "127.0.0.1:" + std::to_string(sink.Port());
  const std::string notAllowed =
      "Job cancelled: Could not connect to the network printer. Its address is on this machine or a local "
      "network, and the destination is not on the allow list.";
  const struct {
    json target;
    std::string error;
  } refused[] = {
      {{{"type", 4}, {"ip", "127.0.0.1"}, {"port", sink.Port()}},
       "Job cancelled: Network printers are reached on ports 9100, 9101, 9102 and 515 only; " + destination +
           " is not on the allow list."},
      {{{"type", 4}, {"dns", "localhost"}, {"port", 80}},
       "Job cancelled: Network printers are reached on ports 9100, 9101, 9102 and 515 only; localhost:80 is "
       "not on the allow list."},
      // A printing port, but on this machine or a local network.
      {{{"type", 4}, {"ip", "127.0.0.1"}, {"port", 9100}}, notAllowed},
      {{{"type", 4}, {"dns", "localhost"}, {"port", 515}}, notAllowed},
      {{{"type", 4}, {"ip", "::ffff:127.0.0.1"}, {"port", 9101}}, notAllowed},
      {{{"type", 4}, {"ip", "0.0.0.0"}, {"port", 9102}}, notAllowed},
      {{{"type", 4}, {"ip", "::"}, {"port", 9100}}, notAllowed},
      {{{"type", 4}, {"ip", "192.168.1.20"}, {"port", 9100}}, notAllowed},
      {{{"type", 4}, {"ip", "100.64.0.1"}, {"port", 9100}}, notAllowed},
  };
  int n = 0;
  for (const auto& c : refused) {
    const auto replies = Send(JobPayload("PCC=1|x", c.target), "netr000" + std::to_string(++n));
    EXPECT_EQ(Errors(replies), std::vector<std::string>{c.error}) << c.target.dump();
  }
  // The refusals come before any connection is tried, so the sink hasn't even accepted one.
  EXPECT_EQ(sink.Connections(), 0);

  // On the allow list, the loopback sink takes the data; a closed port gives no reason away.
  destinations_->Allow(destination);
  const std::string data = UniqueTitle("listed");
  auto replies =
      Send(JobPayload(data, {{"type", 4}, {"ip", "127.0.0.1"}, {"port", sink.Port()}}), "netl0001");
  EXPECT_TRUE(Errors(replies).empty());
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return sink.Data() == data; })) << sink.Data();
  // A port bound but not listening refuses connections.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len);
  const int closed = ntohs(a.sin_port);
  destinations_->Allow("127.0.0.1:" + std::to_string(closed));
  replies = Send(JobPayload("x", {{"type", 4}, {"ip", "127.0.0.1"}, {"port", closed}}), "netl0002");
  // The destination is allowed this time, so the attempt is made, but the page learns only that it
  // failed and not that the port was closed.
  EXPECT_EQ(Errors(replies),
            std::vector<std::string>{"Job cancelled: Could not connect to the network printer."});
  ::close(bound);
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, CopiesBeyondTheBoundsAreRefusedBeforeAnythingIsSent) {
  TcpSink sink;
  destinations_->Allow("127.0.0.1:" + std::to_string(sink.Port()));
  const json network = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", sink.Port()}};
  const std::string tag = UniqueTitle("copies");
  // Raw data is sent as it came, its "PCC=<n>|" prefix included, n times: 1000 bytes each here.
  const auto raw = [&](const std::string& prefix) {
    return prefix + tag + std::string(1000 - prefix.size() - tag.size(), 'c');
  };
  // The bound is on copies times size: 1073741 copies of 1000 bytes still fit into 1073741824
  // bytes, while 1073742 copies make 1073742000 and are over by 176.
  const std::string tooMany = "copies of 1000 bytes would send more than 1073741824 bytes for one file";
  for (const json& target : {network, kCapture}) {
    // The type number ends the id, giving copyraw4 and copyraw1, so the two requests stay apart.
    const auto replies = Send(JobPayload(raw("PCC=2147483647|"), target), "copyraw" + target["type"].dump());
    EXPECT_EQ(Errors(replies),
              std::vector<std::string>{"Job cancelled: FileInfo invalid. 2147483647 " + tooMany});
  }
  // A ZIP entry's copies, to a port target.
  const std::string zip =
      MakeZip({{"metadata.json", R"([{"file_name":"a.prn","copies":1073742}])"}, {"a.prn", raw("")}});
  auto replies = Send(JobPayload(zip, network), "copyzip1");
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Job cancelled: FileInfo invalid. 1073742 " + tooMany});
  EXPECT_EQ(sink.Connections(), 0) << "nothing was sent, not even a connection";
  // A file of no known kind makes one print server job per copy.
  RegisterGenericKind();
  // 101 copies of 1000 bytes are far below the byte bound. What refuses them is the second bound,
  // on the number of print server jobs, and 101 is the first count above it.
  const std::string generic =
      MakeZip({{"metadata.json", R"([{"file_name":"a.dat","copies":101}])"}, {"a.dat", raw("")}});
  replies = Send(JobPayload(generic, kCapture), "copygen1");
  EXPECT_EQ(Errors(replies),
            std::vector<std::string>{"Job cancelled: FileInfo invalid. 101 copies would make "
                                     "as many print jobs; at most 100 are made for one file"});

  // Within the bound the copies go out.
  const std::string three = raw("PCC=3|");
  replies = Send(JobPayload(three, network), "copyok01");
  EXPECT_TRUE(Errors(replies).empty());
  // The sink has received nothing before, so an exact match also shows that the refused jobs left
  // no bytes behind.
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return sink.Data() == three + three + three; }));
}

TEST_F(PrintJobs, DeeplyNestedMetadataIsInvalidJsonAndTheNextJobPrints) {
  // Brackets nested 100000 deep compress to almost nothing, so a tiny message carries them. The
  // depth limit has to stop the parser before its recursion uses up the stack.
  const std::string zip = MakeZip({{"metadata.json", std::string(100000, '[') + std::string(100000, ']')}});
  ASSERT_LT(zip.size(), 1000u);
  auto replies = Send(JobPayload(zip, kCapture), "deep0001");
  EXPECT_EQ(Errors(replies),
            std::vector<std::string>{"Invalid ClientPrintJob: metadata.json is not valid JSON: "
                                     "nested deeper than 256 levels"});
  // An ordinary job afterwards shows that the agent still runs and takes jobs.
  const std::string data = UniqueTitle("after-deep");
  replies = Send(JobPayload(data, kCapture), "deep0002");
  EXPECT_TRUE(Errors(replies).empty());
  EXPECT_FALSE(WaitForCapture(data).empty());
  EXPECT_TRUE(JobFolders().empty());
}

TEST_F(PrintJobs, GroupPrintsEachJobAndGoesOnAfterAFailure) {
  TcpSink sink;
  destinations_->Allow("127.0.0.1:" + std::to_string(sink.Port()));
  const std::string tag = UniqueTitle("group");
  const std::string raw =
      JobPayload("PCC=2|" + tag, {{"type", 4}, {"ip", "127.0.0.1"}, {"port", sink.Port()}});
  const std::string zip =
      JobPayload(MakeZip({{"metadata.json", R"([{"file_name":"g.pdf","copies":1,"file_type":5}])"},
                          {"g.pdf", "2|" + tag}}),
                 kCapture);
  auto replies = Send(GroupPayload({raw, zip}), "grp00001", true);
  // A group without failures reports the parsing result alone: no done object and no status
  // objects, unlike a single job. What was printed is therefore checked at the sink and in the
  // capture.
  EXPECT_EQ(Results(replies), std::vector<json>{kParsingOk});
  EXPECT_TRUE(Errors(replies).empty());
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return sink.Data() == "PCC=2|" + tag + "PCC=2|" + tag; }));
  EXPECT_FALSE(WaitForCapture("pages:1,2|" + tag).empty());

  const std::string unknown = JobPayload("x", {{"type", 1}, {"name", "No_Such_Printer"}});
  // The failing job comes first, so the print of the second shows that the group went on.
  replies = Send(GroupPayload({unknown, JobPayload("again" + tag, kCapture)}), "grp00002", true);
  const json cancel = {{"file", "raw"},
                       {"id", -1},
                       {"client_job_index", 0},
                       {"description", "Job cancelled: Printer \"No_Such_Printer\" doesn't exist."}};
  const auto results = Results(replies);
  ASSERT_EQ(results.size(), 2u);
  // The index counts the group's jobs from 0 and tells the page which of them was cancelled; the
  // job that printed adds no result.
  EXPECT_EQ(results[1]["client_job_index"], 0);
  EXPECT_EQ(results[1]["description"], cancel["description"]);
  EXPECT_FALSE(WaitForCapture("again" + tag).empty()) << "the next job still prints";
  EXPECT_TRUE(JobFolders().empty());
}

}  // namespace
}  // namespace velm
