// Serial sessions against pseudo-terminals: the session opens the slave side as its port, the test plays
// the device on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/Base64.h"
#include "common/SerialPortOpen.h"
#include "common/SerialPorts.h"
#include "devices/DeviceTestSupport.h"
#include "devices/SerialHandler.h"

namespace velm {
namespace {

using test::DeviceSessionTest;
namespace fs = std::filesystem;

// A pseudo-terminal pair; the slave's path is the port name the page uses.
class Pty {
 public:
  // The test keeps its own slave descriptor open for the object's whole life. On Linux a master
  // reads as EIO once its slave has no open descriptor left, which would stop Read after a session
  // closes the port.
  Pty() {
    char name[256] = {};
    // openpty writes the path without being told the size of name, hence the roomy buffer. Null
    // settings leave the terminal at the system defaults, so the tests that compare "\r\n" byte
    // for byte rely on the session to turn line translation off.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
  }
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& Path() const { return path_; }
  // A short write counts as a failure. The assertion leaves just this method, so the calling test
  // carries on after it.
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Reads from the device side until count bytes arrived or the time-out passed.
  std::string Read(std::size_t count, int timeoutMs = 5000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at the deadline again, so a silent session
      // costs at most about one slice more than timeoutMs.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      // Asks for no more than is still missing, so later bytes stay in the terminal for the next
      // Read: after Read(7), an eighth byte would be the first one the following call returns.
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - out.size()));
      // An error or end of file returns what has been gathered so far; the caller sees it as a
      // string shorter than count.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    // Marks the master as closed, so that the destructor does not close the same number again
    // after a test has hung up by itself.
    master_ = -1;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

class SerialSessions : public DeviceSessionTest {
 protected:
  // Opens a session on port with 8N1 and no flow control (plus extra members); expects "Open".
  void Open(const std::string& id, const std::string& port, json extra = json::object()) {
    json data{{"port", port},      {"baud_rate", 9600}, {"data_bits", 0},
              {"flow_control", 0}, {"parity", 0},       {"stop_bits", 0}};
    // Members of extra replace those above with the same key and add the others, so a test can
    // pass {"flow_control", 2} as well as a new key such as "end".
    data.update(extra);
    Send(id, "serial", data);
    auto envelopes = WaitEnvelopes(id, 1);
    // Must stop here on a time-out, because the next line indexes the first envelope.
    ASSERT_FALSE(envelopes.empty()) << "no answer to the open";
    ASSERT_EQ(WithoutId(envelopes[0]), Result({{"result", "Open"}})) << envelopes[0].dump();
  }
};

// Takes data by value: each call changes a copy, and the base the cases share stays valid.
json With(json data, const char* key, json value) {
  data[key] = std::move(value);
  return data;
}

const std::string kParametersError = "Serial Port required parameters were not specified or are invalid";

TEST_F(SerialSessions, InvalidParametersEndTheRequestWithTheParametersError) {
  Pty pty;
  const json base{{"port", pty.Path()}, {"baud_rate", 9600}, {"data_bits", 0},
                  {"flow_control", 0},  {"parity", 0},       {"stop_bits", 0}};
  // Apart from the first case, which leaves four members out, each case spoils one member of a
  // valid request, so a failure points at the check for that member.
  struct Case {
    const char* name;
    json data;
  } cases[] = {
      {"only port and baud rate", json{{"port", pty.Path()}, {"baud_rate", 9600}}},
      {
          "empty port",
          With(base, "port", ""),
      },
      {"baud rate 0", With(base, "baud_rate", 0)},
      {"flow control 3", With(base, "flow_control", 3)},
      {"parity 5", With(base, "parity", 5)},
      {"data bits 4", With(base, "data_bits", 4)},
      {"stop bits -1", With(base, "stop_bits", -1)},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A separate id per case, p0 to p6, keeps the answers apart, so one case's end cannot be taken
    // for another's.
    const std::string id = "p" + std::to_string(n++);
    Send(id, "serial", c.data);
    // Comparing the whole list also shows that no "Open" came before the error.
    EXPECT_EQ(WithoutIds(WaitEnd(id)), (std::vector<json>{Error(kParametersError), End()})) << c.name;
  }
}

TEST_F(SerialSessions, TwoStopBitsAndEveryParityOpen) {
  Pty pty;
  for (int parity = 0; parity <= 4; ++parity) {
    const std::string id = "s" + std::to_string(parity);
    // parity % 4 gives the data bits 0, 1, 2, 3, 0 over the five rounds, so the four accepted
    // values are covered too; 4 itself is one of the invalid parameters above.
    Open(id, pty.Path(), {{"stop_bits", 2}, {"parity", parity}, {"data_bits", parity % 4}});
    Send(id, "serial", {{"close", true}});
    // Waiting for the end matters before the next round, which opens the same port again.
    EXPECT_EQ(WithoutId(WaitEnd(id).back()), End());
  }
}

TEST_F(SerialSessions, TextIsReleasedByTheDefaultTerminatorWithEverythingAfterIt) {
  Pty pty;
  Open("1", pty.Path());
  pty.Write("AB");
  // The terminator arrives in the second piece while "AB" is already waiting. The session has to
  // search what it has collected, not each read by itself, and "D" goes out with the rest because
  // it is there when the terminator is found.
  pty.Write("C\r\nD");
  // The count includes the "Open" envelope, so 2 means one data result, found at index 1.
  auto envelopes = WaitEnvelopes("1", 2);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(WithoutId(envelopes[1]), Result({{"data", "ABC\r\nD"}}));
}

TEST_F(SerialSessions, AnEmptyTerminatorSendsEachPieceAsItArrives) {
  Pty pty;
  Open("1", pty.Path(), {{"end", ""}});
  pty.Write("xy");
  auto envelopes = WaitEnvelopes("1", 2);
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(WithoutId(envelopes[1]), Result({{"data", "xy"}}));
}

TEST_F(SerialSessions, BytesThatAreNotUtf8ArriveWithoutLoss) {
  Pty pty;
  Open("1", pty.Path(), {{"end", "\n"}});
  const std::string bytes = "\xff\xfe\xc3\xa9\n";  // two invalid bytes, then "é"
  pty.Write(bytes);
  auto envelopes = WaitEnvelopes("1", 2);
  ASSERT_EQ(envelopes.size(), 2u);
  // Each invalid byte becomes its own replacement character of three bytes, while the valid pair
  // and the newline stay: 5 bytes in, 3 + 3 + 2 + 1 = 9 bytes out.
  EXPECT_EQ(envelopes[1]["data"]["data"], "\xEF\xBF\xBD\xEF\xBF\xBD\xc3\xa9\n");
  // The text no longer tells which bytes were replaced, so the exact input has to travel beside it
  // in base64.
  EXPECT_EQ(envelopes[1]["data"]["base64"], Base64Encode(bytes));
}

TEST_F(SerialSessions, DataIsWrittenAndCloseWinsOverDataInTheSameMessage) {
  Pty pty;
  Open("1", pty.Path());
  Send("1", "serial", {{"data", "hello\r\n"}});
  // Also empties the terminal, so the read at the end of the test sees just what was written after
  // this point.
  EXPECT_EQ(pty.Read(7), "hello\r\n");
  Send("1", "serial", {{"data", "X"}, {"close", true}});
  EXPECT_EQ(WithoutId(WaitEnd("1").back()), End());
  // A second session on the same port writes Y: had X been written, it would come first.
  Open("2", pty.Path());
  Send("2", "serial", {{"data", "Y"}});
  EXPECT_EQ(pty.Read(1), "Y");
}

TEST_F(SerialSessions, ModemLinesOfAPseudoTerminalAreReportedAndTheSessionGoesOn) {
  Pty pty;
  Open("1", pty.Path());
  Send("1", "serial", {{"rts", true}, {"cts", false}});
  // "Open" plus one error for each of the two lines named in the message.
  auto envelopes = WaitEnvelopes("1", 3);
  ASSERT_EQ(envelopes.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_EQ(envelopes[i]["type"], "error");
    EXPECT_NE(envelopes[i]["data"].get<std::string>().find("no modem control lines"), std::string::npos)
        << envelopes[i].dump();
  }
  Send("1", "serial", {{"data", "still open"}});
  EXPECT_EQ(pty.Read(10), "still open");
  // Still three: the write that followed the errors was carried out without an envelope of its
  // own.
  EXPECT_EQ(Envelopes("1").size(), 3u);
}

TEST_F(SerialSessions, ModemLinesAreIgnoredUnderFlowControl) {
  Pty pty;
  Open("1", pty.Path(), {{"flow_control", 2}});
  Send("1", "serial", {{"rts", true}, {"cts", true}, {"dtr", false}, {"dsr", 1}});
  Send("1", "serial", {{"data", "Z"}});
  // Z was written after the lines were handled: any answer to them would already be here.
  EXPECT_EQ(pty.Read(1), "Z");
  // The one envelope is the "Open".
  EXPECT_EQ(Envelopes("1").size(), 1u);
}

TEST_F(SerialSessions, APortHeldElsewhereFailsAtOnceAndOneThatAppearsWhileRetryingOpens) {
  // Held by another session, a print job or another program (the same lock): the open error at once.
  Pty pty;
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
  const int holder = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, not to the process, so this one also
  // stands in the way of a session running in the same process.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const json params{
      {"baud_rate", 9600}, {"data_bits", 0}, {"flow_control", 0}, {"parity", 0}, {"stop_bits", 0}};
  const auto start = std::chrono::steady_clock::now();
  Send("1", "serial", With(params, "port", pty.Path()));
  EXPECT_EQ(WithoutIds(WaitEnd("1")),
            (std::vector<json>{Error("Could not open the port " + pty.Path() + ". Timeout"), End()}));
  // The message says "Timeout" in either case, so the elapsed time is what tells an immediate
  // failure from one after retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ::close(holder);

  // A port that is not there yet is tried until it appears (here a link made while the session waits).
  test::TempDir dir;
  const fs::path later = dir.Path() / "later";
  Send("2", "serial", With(params, "port", later.string()));
  // Written while the port opens: held, then written once it is open.
  Send("2", "serial", {{"data", "early"}});
  // Gives the session time to find the path missing; the empty list after it shows that a missing
  // port is not reported while it is being retried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Envelopes("2").empty());
  // The link leads to the same terminal as before. This works because holder, and with it the
  // lock, was closed above.
  fs::create_symlink(pty.Path(), later);
  EXPECT_EQ(WithoutId(WaitEnvelopes("2", 1).at(0)), Result({{"result", "Open"}}));
  EXPECT_EQ(pty.Read(5), "early");
}

TEST_F(SerialSessions, APtyThatIsAnotherProcesssTerminalIsRefusedAtOnce) {
  // The user's shell in another terminal: a child whose controlling terminal the pty is.
  Pty pty;
  // The child reports through this pipe once it owns the terminal; without it the request could be
  // sent too early and the port would open.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::close(ready[0]);
    // setsid has to come first, since TIOCSCTTY gives a terminal to a session leader that has none
    // yet. _exit leaves the child without running the test program's cleanup a second time.
    if (::setsid() < 0 || ::ioctl(::open(pty.Path().c_str(), O_RDWR), TIOCSCTTY, 0) != 0) ::_exit(1);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // The child must stay alive until it is killed below, as the terminal is its own just as long
    // as its session lasts.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child fails it exits without writing. The parent has closed its own copy of the write
  // end, so the read then returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  Send("1", "serial",
       {{"port", pty.Path()},
        {"baud_rate", 9600},
        {"data_bits", 0},
        {"flow_control", 0},
        {"parity", 0},
        {"stop_bits", 0}});
  EXPECT_EQ(WithoutIds(WaitEnd("1")),
            (std::vector<json>{Error("Could not open the port " + pty.Path() + ". Timeout"), End()}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  // Nothing reached the terminal.
  EXPECT_EQ(pty.Read(1, 200), "");
}

TEST_F(SerialSessions, NamesThatAreNotSerialPortsAreRefusedAtOnce) {
  for (const std::string name : {"/etc/passwd", "/dev/null", "/tmp", "relative/ttyS0", ".."}) {
    Send(name, "serial",
         {{"port", name},
          {"baud_rate", 9600},
          {"data_bits", 0},
          {"flow_control", 0},
          {"parity", 0},
          {"stop_bits", 0}});
    // The short limit is part of the check: a name treated as a missing port would be retried, as
    // in the test with the link, and would not end so quickly.
    EXPECT_EQ(WithoutIds(WaitEnd(name, std::chrono::milliseconds(1000))),
              (std::vector<json>{Error("Could not open the port " + name + ". Timeout"), End()}))
        << name;
  }
}

TEST_F(SerialSessions, ADeviceThatGoesAwayEndsTheSessionInsteadOfReadingForever) {
  Pty pty;
  Open("1", pty.Path(), {{"end", ""}});
  pty.Write("last words");
  // The data has to be delivered before the hang-up, otherwise the order of result and error would
  // depend on timing.
  ASSERT_EQ(WaitEnvelopes("1", 2).size(), 2u);
  pty.CloseMaster();
  auto envelopes = WaitEnd("1");
  ASSERT_EQ(envelopes.size(), 4u);
  EXPECT_EQ(WithoutId(envelopes[1]), Result({{"data", "last words"}}));
  EXPECT_EQ(envelopes[2]["type"], "error");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(envelopes[2]["data"].get<std::string>().rfind("ComPort error: ", 0), 0u) << envelopes[2].dump();
  EXPECT_EQ(WithoutId(envelopes[3]), End());
}

TEST_F(SerialSessions, TheConnectionEndingClosesThePort) {
  Pty pty;
  Open("1", pty.Path());
  manager_->Shutdown();
  const int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // The lock can be taken once no other open description holds it. The attempt is repeated for up
  // to five seconds, so the port may be released a little after Shutdown returns.
  EXPECT_TRUE(test::ChildProcess::WaitFor([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, 5000));
  ::close(fd);
}

// The name rule on a prepared sysfs tree: COM<n> counts the real ports only, in natural order.
TEST(SerialPortNames, ComNumbersNameTheRealSerialPortsInOrder) {
  test::TempDir dir;
  const fs::path sysfs = dir.Path() / "sys", dev = dir.Path() / "dev";
  Pty ptys[3];
  // Builds one entry from the parts asked for: device false leaves out the device directory, a
  // null type the type file, and a null node the link under dev.
  auto add = [&](const std::string& name, bool device, const char* type, const Pty* node) {
    fs::create_directories(sysfs / "class/tty" / name);
    if (device) fs::create_directories(sysfs / "class/tty" / name / "device");
    if (type) test::WriteFileText(sysfs / "class/tty" / name / "type", type);
    fs::create_directories(dev);
    if (node) fs::create_symlink(node->Path(), dev / name);
  };
  // Added before ttyS2, and also before it in plain text order, so the expected list holds only if
  // the numbers are compared as numbers.
  add("ttyS10", true, "4", &ptys[0]);
  add("ttyS2", true, "4", &ptys[1]);
  add("ttyS3", true, "0", &ptys[2]);       // a placeholder of the 8250 driver
  add("tty1", false, nullptr, &ptys[2]);   // a virtual console
  add("ttyUSB0", true, nullptr, nullptr);  // no node
  EXPECT_EQ(ListSerialPorts(sysfs, dev),
            (std::vector<std::string>{(dev / "ttyS2").string(), (dev / "ttyS10").string()}));
  auto com1 = ResolveSerialPort("COM1", sysfs, dev);
  EXPECT_EQ(com1.kind, TPortResolution::Device);
  // COM1 is ttyS2, the first of the list, and the path is the link's final target rather than the
  // link itself.
  EXPECT_EQ(com1.path, fs::canonical(ptys[1].Path()).string());
  EXPECT_EQ(ResolveSerialPort("com2", sysfs, dev).path, fs::canonical(ptys[0].Path()).string());
  // Two ports count, so there is no third, although ttyS3 does have a node.
  EXPECT_EQ(ResolveSerialPort("COM3", sysfs, dev).kind, TPortResolution::Missing);
  // Known to sysfs but without a node, the port is Missing and not Refused. In the sessions above
  // a missing port was waited for, while a refused name ended the request at once.
  EXPECT_EQ(ResolveSerialPort("ttyUSB0", sysfs, dev).kind, TPortResolution::Missing);
  EXPECT_EQ(ResolveSerialPort("/dev/null", sysfs, dev).kind, TPortResolution::Refused);
  EXPECT_EQ(ResolveSerialPort("/dev/tty", sysfs, dev).kind, TPortResolution::Refused);
  // A pseudo-terminal given by its full path is accepted without being in the list, which the
  // session tests above depend on.
  EXPECT_EQ(ResolveSerialPort(ptys[2].Path(), sysfs, dev).kind, TPortResolution::Device);
}

}  // namespace
}  // namespace velm
