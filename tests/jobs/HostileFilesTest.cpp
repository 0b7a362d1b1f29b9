// Hostile job files through the whole agent: one page sends a file of every kind built to exhaust memory,
// time or the decoders; each fails its own file with a clear error while another page's pings over the
// real listener stay quick, the agent's memory stays near where it started, and the next job prints.
// Runs alone (RUN_SERIAL): the ping latency is only meaningful on an otherwise quiet machine.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/HandlerTable.h"
#include "jobs/JobTestSupport.h"
#include "printers/PrintJobsWatcher.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterTestSupport.h"
#include "protocol/MessageTypes.h"
#include "protocol/Services.h"
#include "server/ServerFixture.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

// The resident memory of this process (the agent's side of every job runs here), in bytes.
std::uint64_t ResidentBytes() {
  // The kernel gives the figure in kB after the label, so the six characters of "VmRSS:" are cut
  // off, stoull skips the blanks before the number, and 1024 turns it into bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// PNG stores its numbers with the most significant byte first, and each cast to char keeps the low
// eight bits. The side 40000 is 0x9C40 and becomes 00 00 9C 40.
std::string BigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, while the checksum covers the type and the data. Both
// have to be right, or a decoder could refuse the chunk for its framing and never get to what the
// test is about.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return BigEndian32(static_cast<std::uint32_t>(data.size())) + body + BigEndian32(static_cast<std::uint32_t>(crc));
}

// A 1-bit grey PNG of side x side black pixels whose rows are all there: a few hundred kilobytes that
// inflate to side * (side / 8 + 1) bytes and stand for side * side pixels.
std::string PngBomb(std::uint32_t side) {
  // After the width and height come bit depth 1 and four zero bytes. The length 5 is given
  // explicitly because a plain literal would end at its first zero.
  const std::string header = BigEndian32(side) + BigEndian32(side) + std::string("\x01\x00\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  // A row is one filter byte and side / 8 bytes of pixels, so side has to be a multiple of 8. For
  // 40000 that is 5001 bytes a row and 200,040,000 bytes for the whole picture, of which only one
  // row is ever held here.
  std::string row(side / 8 + 1, '\0'), out, chunk(1 << 16, '\0');
  for (std::uint32_t y = 0; y < side; ++y) {
    // deflate moves next_in forward and counts avail_in down, so both are set again for each row
    // although the row itself never changes.
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    // Only the last row finishes the stream; finishing earlier would end it before all the rows
    // the header announces are in it.
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    // A chunk filled to the brim may mean that more output is waiting, so deflate is called again
    // until it leaves room. By then it has also taken the whole row.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", out) +
         PngChunk("IEND", "");
}

// A little-endian TIFF of count one-pixel pages, each its own directory.
std::string TiffOfManyDirectories(std::uint32_t count) {
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // A directory entry is 12 bytes: tag, type, a count of one and a four-byte value field. Type 3
  // is a 16-bit value, which sits in the first half of the field and is padded with two zero
  // bytes; type 4 fills the field.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(static_cast<std::uint16_t>(value)) + u16(0) : u32(value));
  };
  // The single pixel lies at offset 8, right after the header, and a pad byte puts the first
  // directory at 10. A directory takes 2 + 96 + 4 = 102 bytes, so the second starts at 112.
  // Changing the number of entries means changing kSize and the u16(8) count together.
  constexpr std::uint32_t kPixel = 8, kFirst = 10, kSize = 2 + 8 * 12 + 4;
  std::string tif = "II" + u16(42) + u32(kFirst) + std::string(2, '\xff');
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each directory holds the offset of the next one, and 0 ends the chain. With 100,000
    // directories the file is 10 + 100,000 * 102 = 10,200,010 bytes.
    const std::uint32_t next = i + 1 == count ? 0 : kFirst + (i + 1) * kSize;
    // Tags have to stand in ascending order. All directories point at the same pixel byte, so a
    // page costs nothing but its directory.
    tif += u16(8) + entry(256, 3, 1) + entry(257, 3, 1) + entry(258, 3, 8) + entry(259, 3, 1) +
           entry(262, 3, 1) + entry(273, 4, kPixel) + entry(278, 3, 1) + entry(279, 4, 1) + u32(next);
  }
  return tif;
}

// Page A exists only in memory: its jobs go straight into its manager, and a RecordingConnection
// collects the replies. Page B comes in through the real listener, where onAccept gives each
// connection a manager of its own. Both run in this process, so a job of A that holds up the agent
// shows in B's round trips.
class HostileFiles : public ServerFixture {
 protected:
  void SetUp() override {
    // Set before the server starts, so that no connection can arrive without a manager to take it.
    onAccept = [this](std::shared_ptr<THTTPSServerThread> connection) {
      connection->Accept(CreateSubscriberManager(connection, &desktop, TestCAStore(), AgentMessageTypes()));
    };
    StartServer();
    pageA_ = std::make_shared<RecordingConnection>();
    managerA_ = CreateSubscriberManager(pageA_, &quiet_, TestCAStore(), AgentMessageTypes());
    auto services = std::make_shared<TServices>();
    services->Add<PrintJobsWatcher>(SharedJobsWatcher());
    services->Add<TDestinationCheck>(std::make_shared<ListedDestinations>());
    managerA_->SetServices(services);
  }
  void TearDown() override {
    // The server fixture does not know page A's manager, so it is shut down here, before the base
    // class takes down the rest.
    managerA_->Shutdown();
    ServerFixture::TearDown();
  }
  // id: the 8 characters of a binary message's id.
  std::vector<json> SendJob(const std::string& zip, const std::string& id) {
    // One connection records the replies to all jobs, so each job needs an id of its own. Setting
    // HOSTILE_DEBUG to any value, even an empty one, shortens the wait from 300 to 40 seconds.
    managerA_->HandleBinary(BinaryMessage(JobPayload(zip, kEvePdf), id));
    return RepliesOf(*pageA_, id, std::chrono::seconds(std::getenv("HOSTILE_DEBUG") ? 40 : 300));
  }
  std::string Zip(const std::string& name, int type, const std::string& content) {
    const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", type}}});
    return MakeZip({{"metadata.json", files.dump()}, {name, content}});
  }

  // The manager holds a plain pointer to this desktop. It is declared first and therefore
  // destroyed last, after managerA_ has let go of it.
  QuietDesktop quiet_;
  std::shared_ptr<RecordingConnection> pageA_;
  std::shared_ptr<SubscriberManager> managerA_;
};

// Page B pings over the wire until stopped; the round trips in milliseconds.
class Pinger {
 public:
  // The thread starts inside the initialiser list, so thread_ has to stay the last member: Run
  // uses page_, stop_, failures_ and rounds_ at once.
  explicit Pinger(std::unique_ptr<WsTestClient> page) : page_(std::move(page)), thread_([this] { Run(); }) {}
  ~Pinger() { Stop(); }
  // Lets the round in progress end, joins the thread and returns a copy of the times. The
  // destructor calls it again after the test has, which joinable() makes harmless.
  std::vector<double> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return rounds_;
  }
  int Failures() const { return failures_; }

 private:
  void Run() {
    for (int n = 0; !stop_; ++n) {
      const std::string id = "p" + std::to_string(n);
      const auto start = std::chrono::steady_clock::now();
      page_->SendText(R"({"id":")" + id + R"(","type":"ping"})");
      // A ping is answered by two messages. Both are read, in this order, because a second one
      // left in the socket would be taken for the pong of the next round.
      const auto pong = page_->ReadMessage(), last = page_->ReadMessage();
      if (!pong || !last || pong->find("pong") == std::string::npos) {
        ++failures_;
        return;
      }
      rounds_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<WsTestClient> page_;
  std::atomic<bool> stop_{false};
  int failures_ = 0;              // written by the thread, read after it ended
  std::vector<double> rounds_;    // likewise
  std::thread thread_;            // pings until stop_
};

// All files are built before anything is measured, and cases stays alive until the end, so the
// archives weigh equally in both memory readings. The order after that matters: warm-up job, first
// reading, pings, hostile jobs, good job, second reading.
TEST_F(HostileFiles, EachFailsItsFileWhileAnotherPageIsServedAndTheNextJobPrints) {
  const auto preparing = std::chrono::steady_clock::now();
  TempDir files;
  const std::string pdf = ReadFileText(MakeMarkedPdf(files.Path() / "one.pdf", {{612, 792}}));
  const std::string label = UniqueTitle("label") + ".pdf";
  const json pdfFiles = json::array({{{"file_name", label}, {"copies", 1}, {"file_type", 5}}});
  const std::string good = MakeZip({{"metadata.json", pdfFiles.dump()}, {label, pdf}});

  // The bytes 00 01 86 a0 are 100,000, given for width and height. With 8 bits in three channels
  // that stands for 30 GB of pixels, yet the file ends after this chunk, at 33 bytes.
  const unsigned char hugeHeader[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                      0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 2, 0, 0, 0, 0x2e, 0x2c, 0x6e, 0x7c};
  // The first segment announces 0x0010 = 16 bytes, counting its own length field, but only 12
  // follow.
  const unsigned char cutJpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  // The tree claims a million pages and lists one, and the stream claims 99,999,999 bytes and
  // breaks off after a few, with no endstream, cross-reference table or trailer.
  const std::string tree =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Count 1000000/Kids[3 0 R]>>"
      "endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R>>endobj\n"
      "4 0 obj<</Length 99999999>>stream\nq 1 0 0 1 0 0 cm\n";
  struct Case {
    const char* what;
    std::string zip;
  };
  std::vector<Case> cases;
  cases.push_back({"512 MiB of line breaks", Zip("lines.txt", 6, std::string(std::size_t(512) << 20, '\n'))});
  cases.push_back({"a picture header of 100,000 x 100,000 pixels",
                   Zip("huge.png", 0, std::string(reinterpret_cast<const char*>(hugeHeader), sizeof hugeHeader))});
  cases.push_back({"a PNG decompression bomb", Zip("bomb.png", 0, PngBomb(40000))});
  cases.push_back({"a PDF with a huge page tree and a cut content stream", Zip("tree.pdf", 5, tree)});
  cases.push_back({"a TIFF of 100,000 directories", Zip("pages.tif", 8, TiffOfManyDirectories(100000))});
  cases.push_back({"a truncated JPEG",
                   Zip("cut.jpg", 0, std::string(reinterpret_cast<const char*>(cutJpeg), sizeof cutJpeg))});
  cases.push_back({"a broken office package", Zip("broken.docx", 3, MakeZip({{"word/document.xml", "<w:"}}))});
  {
    const json files = json::array({{{"file_name", "label.pdf"}, {"copies", 1}, {"file_type", 5}}});
    std::string padded = files.dump();
    // Blanks after a JSON value are allowed, so this stays valid JSON and the job names a good
    // PDF. Its size alone is the reason to refuse it.
    padded.resize(std::size_t(1) << 30, ' ');
    cases.push_back({"a metadata.json that inflates to 1 GiB", MakeZip({{"metadata.json", padded}, {"label.pdf", pdf}})});
  }

  std::printf("hostile files made in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - preparing).count());
  // The first job loads what every later one shares (libraries, threads, the print server's connection).
  {
    const auto replies = SendJob(good, "warmup01");
    ASSERT_TRUE(Errors(replies).empty()) << json(replies).dump();
    ASSERT_FALSE(Results(replies).empty()) << json(replies).dump();
    ASSERT_EQ(Results(replies).back(), kDone) << json(replies).dump();
  }
  const std::uint64_t startRss = ResidentBytes();
  Pinger pinger(OpenWebSocket("/", "https://other.example"));

  int n = 0;
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The digit completes the eight characters an id must have, which holds for up to ten cases.
    const auto replies = SendJob(c.zip, "hostile" + std::to_string(n++));
    const auto errors = Errors(replies);
    std::printf("%s: %.1f s, %s\n", c.what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                errors.empty() ? "no error" : errors[0].c_str());
    std::fflush(stdout);
    ASSERT_EQ(errors.size(), 1u) << c.what << ": " << json(replies).dump();
    EXPECT_FALSE(errors[0].empty()) << c.what;
    EXPECT_EQ(errors[0].find("stopped unexpectedly"), std::string::npos) << c.what << ": " << errors[0];
    const auto results = Results(replies);
    EXPECT_TRUE(results.empty() || results.back() != kDone) << c.what;
  }
  const auto next = SendJob(good, "nextjob1");
  const std::uint64_t endRss = ResidentBytes();
  std::vector<double> rounds = pinger.Stop();

  EXPECT_TRUE(Errors(next).empty()) << json(next).dump();
  ASSERT_FALSE(Results(next).empty());
  EXPECT_EQ(Results(next).back(), kDone);
  EXPECT_EQ(pinger.Failures(), 0);
  ASSERT_GE(rounds.size(), 20u);
  std::sort(rounds.begin(), rounds.end());
  // The index is always below the size. Up to 100 rounds it picks the slowest one (20 * 99 / 100 =
  // 19), and from 101 on it starts to leave outliers out.
  const double p99 = rounds[rounds.size() * 99 / 100];
  EXPECT_LT(p99, 50.0) << rounds.size() << " pings, slowest " << rounds.back() << " ms";
  // The allowance is added to the start instead of subtracting the readings: they are unsigned,
  // and a process that shrank would wrap round to a huge growth.
  EXPECT_LT(endRss, startRss + (std::uint64_t(50) << 20))
      << "resident memory grew from " << (startRss >> 20) << " MiB to " << (endRss >> 20) << " MiB";
  std::printf("hostile files: %zu pings, p50 %.2f ms, p99 %.2f ms; resident memory %llu -> %llu MiB\n",
              rounds.size(), rounds[rounds.size() / 2], p99, static_cast<unsigned long long>(startRss >> 20),
              static_cast<unsigned long long>(endRss >> 20));
}

}  // namespace
}  // namespace velm
