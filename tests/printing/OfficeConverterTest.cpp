// The office suite run headless as a converter: a document becomes a PDF; a conversion that is cancelled
// or runs out of time ends with its whole process group; a machine without the suite gets a clear text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "printing/HarPrinters.h"
#include "documents/OfficeConverter.h"
#include "printing/OfficeTestSupport.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;
using namespace std::chrono_literals;

// Whether any process still runs with the text in its command line.
bool AnyProcessMentions(const std::string& text) {
  // Each running process has a directory in /proc named by its number, so entries with any other
  // character in their name are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel separates the arguments in cmdline with NUL bytes, so the file is read whole as
    // binary and the text is found only if it lies within one argument. A process that ends during
    // the scan leaves an unreadable or empty file, which simply does not match.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// Polls the condition every 20 ms until it holds or the timeout has passed. The steady clock keeps
// a change of the system time from shortening or stretching the wait.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep;
  // with a timeout of zero it is the only look.
  return condition();
}

// gtest builds a new fixture object for each test, so no two tests share a dir_ or the work folder
// in it.
class OfficeConverter : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, and gtest then leaves out the test body, so no test
    // here runs without its work folder.
    if (!SuiteInstalled()) GTEST_SKIP() << "the office suite is not installed (scripts/install-deps)";
    fs::create_directories(dir_.Path() / "work");
  }
  // Besides being the conversion's folder, this path is the text that AnyProcessMentions looks for
  // to recognise the processes of this test's conversion.
  std::string Work() const { return (dir_.Path() / "work").string(); }
  TempDir dir_;
};

TEST_F(OfficeConverter, ADocumentBecomesAPdfWhateverItsNameSays) {
  // A name that would read as options if it reached the suite's command line as it is.
  const fs::path source = dir_.Path() / "--convert-to txt --outdir .. %20.fodt";
  WriteFileText(source, TextDocumentFodt({"First page", "Second page", "Third page"}));
  const auto start = std::chrono::steady_clock::now();
  const std::string pdf = ConvertToPdf(source.string(), Work(), "doc.fodt");
  const auto took = std::chrono::steady_clock::now() - start;
  const RunResult info = RunProgram("/usr/bin/pdfinfo", {pdf});
  // The match includes pdfinfo's column padding, so the number of spaces matters.
  EXPECT_NE(info.out.find("Pages:           3"), std::string::npos) << info.out;
  const RunResult text = RunProgram("/usr/bin/pdftotext", {pdf, "-"});
  EXPECT_NE(text.out.find("Second page"), std::string::npos) << text.out;
  // The pre-seeded profile spares the suite its first-start work; nothing of the user's profile is used.
  EXPECT_TRUE(fs::exists(dir_.Path() / "work" / "profile" / "user"));
  // The duration is only printed; no bound is checked, so a slow machine does not fail the test
  // here.
  std::cout << "conversion took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

TEST_F(OfficeConverter, ACancelledConversionEndsWithEveryProcessOfTheSuite) {
  const fs::path source = dir_.Path() / "doc.fodt";
  WriteFileText(source, TextDocumentFodt({"One"}));
  // The future is declared after source, which the lambda captures by reference. If an ASSERT
  // leaves the test early, the future's destructor runs first and waits for the conversion while
  // source still exists.
  auto conversion =
      std::async(std::launch::async, [&] { return ConvertToPdf(source.string(), Work(), "doc.fodt"); });
  // The suite has started once its output file is there.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_.Path() / "work" / "convert.log"); }, 10s));
  // The cancel has to come after the wait above: it reaches only conversions already running, so
  // an earlier call could miss this one and let it finish normally.
  CancelOfficeConversions();
  ASSERT_EQ(conversion.wait_for(10s), std::future_status::ready);
  try {
    // get() rethrows in this thread what the conversion threw in its own; returning normally means
    // the PDF was made despite the cancel.
    conversion.get();
    ADD_FAILURE() << "the conversion was not cancelled";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(e.what(), "doc.fodt: The document conversion was cancelled");
  }
  // Killed processes may stay in /proc for a moment, so their disappearance is waited for rather
  // than checked once.
  EXPECT_TRUE(WaitUntil([&] { return !AnyProcessMentions(Work()); }, 5s));

  // A cancel touches only the conversions running at the time.
  fs::create_directories(dir_.Path() / "again");
  EXPECT_NO_THROW(ConvertToPdf(source.string(), (dir_.Path() / "again").string(), "doc.fodt"));
}

TEST_F(OfficeConverter, AConversionOutOfTimeIsKilled) {
  const fs::path source = dir_.Path() / "doc.fodt";
  WriteFileText(source, TextDocumentFodt({"One"}));
  TOfficeLimits limits;
  // Meant to be shorter than the suite needs for a conversion; the value reappears in the expected
  // message, so change both together.
  limits.Timeout = 200ms;
  try {
    ConvertToPdf(source.string(), Work(), "doc.fodt", limits);
    ADD_FAILURE() << "the conversion did not time out";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(e.what(), "doc.fodt: The document conversion took longer than 200 ms");
  }
  EXPECT_TRUE(WaitUntil([&] { return !AnyProcessMentions(Work()); }, 5s));
}

TEST_F(OfficeConverter, AFileTheSuiteCannotReadGivesItsReason) {
  const fs::path source = dir_.Path() / "doc.docx";
  // The bytes are the signature that starts a ZIP entry, as in a real docx, but no archive
  // follows.
  WriteFileText(source, std::string("PK\x03\x04") + " not really a package");
  try {
    ConvertToPdf(source.string(), Work(), "doc.docx");
    ADD_FAILURE() << "converted a broken file";
  } catch (const EPrinter& e) {
    // rfind with position 0 tests for a prefix only; the reason after it is left open and shown if
    // the test fails.
    EXPECT_EQ(std::string(e.what()).rfind("doc.docx: The document could not be converted: ", 0), 0u)
        << e.what();
  }
}

TEST_F(OfficeConverter, ADocumentWithAnOpenPasswordOpensWithItsPasswordOnly) {
  if (!SuiteScriptingInstalled()) GTEST_SKIP() << "the suite's Python scripting is not installed (scripts/install-deps)";
  const fs::path fodt = dir_.Path() / "plain.fodt", locked = dir_.Path() / "locked.odt";
  WriteFileText(fodt, TextDocumentFodt({"Behind the password"}));
  // The double quote checks that the password survives quoting on its way to the suite.
  // SaveWithPassword pastes it into a single-quoted Python string, so a fixture password must not
  // contain a single quote or a backslash.
  SaveWithPassword(fodt, locked, "s3cr\"et", dir_.Path());
  // Without this check, a fixture saved unencrypted would let the conversion below succeed and
  // prove nothing about passwords.
  ASSERT_TRUE(IsPasswordProtectedDocument(locked.string()));

  const std::string pdf = ConvertToPdf(locked.string(), Work(), "locked.odt", {}, "s3cr\"et");
  EXPECT_NE(RunProgram("/usr/bin/pdftotext", {pdf, "-"}).out.find("Behind the password"), std::string::npos);

  // A wrong password, and one beyond the bound, each say so; no PDF is made.
  for (const std::string& wrong : {std::string("S3CR\"ET"), std::string(kMaxOfficePasswordBytes + 1, 'x')}) {
    // The length keeps the two folders apart: the first wrong password differs from the right one
    // only in case and has 7 bytes, giving "wrong7".
    const fs::path work = dir_.Path() / ("wrong" + std::to_string(wrong.size()));
    fs::create_directories(work);
    try {
      ConvertToPdf(locked.string(), work.string(), "locked.odt", {}, wrong);
      ADD_FAILURE() << "opened with a wrong password";
    } catch (const EPrinter& e) {
      EXPECT_STREQ(e.what(), wrong.size() > kMaxOfficePasswordBytes
                                 ? "locked.odt: The password is longer than 4096 bytes"
                                 : "locked.odt: The password does not open the document");
    }
    EXPECT_FALSE(fs::exists(work / "out" / "document.pdf"));
  }
}

// Counts the connections made to a loopback port while it lives (each answered with nothing).
class ConnectionCounter {
 public:
  ConnectionCounter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and the port is known.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ even if nobody ever connects.
        if (::poll(&p, 1, 50) == 1) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            ++count_;
            ::close(client);
          }
        }
      }
    });
  }
  // The thread must be joined before the socket is closed, or it could poll a descriptor number
  // that is closed or already reused.
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread and the counting thread both use these two without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

TEST_F(OfficeConverter, TheSuiteReachesNoNetworkAndNoFileOutsideItsFolder) {
  ConnectionCounter server;
  // A picture beside the document, readable by the user: linked, it stays out of the print all the same.
  const fs::path picture = dir_.Path() / "linked.png";
  WriteFileText(dir_.Path() / "png.b64",
                "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg==\n");
  WriteFileText(picture, RunProgram("/usr/bin/base64", {"-d", (dir_.Path() / "png.b64").string()}).out);
  const auto image = [](const std::string& url) {
    return "<draw:frame text:anchor-type=\"as-char\" svg:width=\"2cm\" svg:height=\"2cm\"><draw:image "
           "xlink:href=\"" + url + "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/>"
           "</draw:frame>";
  };
  // TextDocumentFodt inserts its texts into the XML unescaped, which is what lets the picture
  // markup through as elements.
  std::string fodt = TextDocumentFodt({"Linked pictures: " + image("http://127.0.0.1:" + std::to_string(server.Port()) + "/x.png") +
                                       image("file://" + picture.string())});
  // Replaces the 17 characters of the opening tag's start, trailing space included, to declare the
  // draw, xlink and svg prefixes that the fixture's header lacks but the picture markup uses.
  fodt.replace(fodt.find("<office:document "), 17,
               "<office:document xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
               "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
               "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" ");
  const fs::path source = dir_.Path() / "linked.fodt";
  WriteFileText(source, fodt);

  const std::string pdf = ConvertToPdf(source.string(), Work(), "linked.fodt");
  // Finding the text shows that the document itself was loaded, so the absent pictures below are
  // not just the result of an empty page.
  EXPECT_NE(RunProgram("/usr/bin/pdftotext", {pdf, "-"}).out.find("Linked pictures"), std::string::npos);
  EXPECT_EQ(server.Count(), 0);
  // pdfimages lists a header of two lines and then one line per picture.
  const RunResult images = RunProgram("/usr/bin/pdfimages", {"-list", pdf});
  EXPECT_EQ(std::count(images.out.begin(), images.out.end(), '\n'), 2) << images.out;
}

// Uses no fixture, so it also runs on machines where the suite is absent and the other tests are
// skipped.
TEST(OfficeConverterMissing, WithoutTheSuiteTheTextSaysWhatIsMissing) {
  TempDir dir;
  WriteFileText(dir.Path() / "doc.fodt", "x");
  fs::create_directories(dir.Path() / "work");
  // Copied into a string before PATH is replaced, since setenv may invalidate the pointer getenv
  // returned.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", dir.Path().c_str(), 1);
  try {
    ConvertToPdf((dir.Path() / "doc.fodt").string(), (dir.Path() / "work").string(), "doc.fodt");
    ADD_FAILURE() << "converted without the suite";
  } catch (const EPrinter& e) {
    // EXPECT rather than ASSERT, since an ASSERT that fails would return before PATH is restored
    // below.
    EXPECT_STREQ(
        e.what(),
        "doc.fodt: Printing office documents needs the office suite (soffice), which is not installed");
  }
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace velm
