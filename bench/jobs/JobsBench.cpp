// Raw print job throughput: a raw job through the dispatcher and the job handler (spooled message handed
// over, data section copied into the job folder by the kernel, streamed to the print server) against
// `lp -o raw` of the same bytes, both timed from submission to the print server job's end, alternating.
//
//   build/bench/jobs/jobs_bench [--size-mb N]     (default 1024)
#include <cups/cups.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "app/HandlerTable.h"
#include "jobs/JobTestSupport.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsPrinters.h"
#include "protocol/MessageTypes.h"
#include "runtime/EventLog.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set once by main before anything else uses it. The spool, the captures, the input file, the
// event log and the print server's socket sit below it, so removing this one directory clears them
// all.
fs::path g_dir;

// ru_maxrss is a high-water mark that never falls, and Linux gives it in KiB. Two readings
// therefore show how far the peak rose between them, not what is in use at either moment.
long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Polls the print server until the job has reached a final state and returns that state. It
// returns 0, which is no IPP job state, after 12000 polls 20 ms apart, so after at least 240 s.
int WaitForJob(int jobId) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                   jobId);
  for (int i = 0; i < 12000; ++i) {
    auto request = velm::cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    auto result = velm::cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/jobs/");
    const int state = velm::cups::Integer(result.response.get(), "job-state");
    // IPP numbers the final states last: canceled 7, aborted 8, completed 9. One comparison covers
    // all three, and the caller has to tell success from failure.
    if (state >= IPP_JSTATE_CANCELED) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Both raw paths call this after taking their time, so the deletion is not measured and no run's
// output stays on disk during the next.
void ClearCaptures() {
  for (const auto& entry : fs::directory_iterator(g_dir / "capture")) fs::remove(entry.path());
}

// Throughput baseline: the time covers starting lp, handing over the file and the job itself up to
// its final state, found to within one 20 ms poll.
double LpRaw(const fs::path& file) {
  const std::string command = "lp -d Raw_Capture -o raw -t 'bench lp' '" + file.string() + "'";
  const auto start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  char line[256] = "";
  std::string output;
  while (pipe && fgets(line, sizeof line, pipe)) output += line;
  if (!pipe || pclose(pipe) != 0) throw std::runtime_error("lp failed: " + output);
  // The number follows the 12 characters of "Raw_Capture-": in "request id is Raw_Capture-12 (1
  // file(s))" the match is at 14, so atoi starts at 26 and stops at the space, giving 12.
  const auto dash = output.find("Raw_Capture-");
  if (WaitForJob(dash == std::string::npos ? 0 : std::atoi(output.c_str() + dash + 12)) !=
      IPP_JSTATE_COMPLETED)
    throw std::runtime_error("lp job failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ClearCaptures();
  return seconds;
}

// The message as the connection would have spooled it: header, DataLength, data, descriptor, id.
velm::SpoolFile SpoolMessage(const fs::path& file, std::uint64_t size, const std::string& id) {
  velm::SpoolFile spool = velm::SpoolFile::Create(g_dir / "spool");
  // DataLength is a signed 32-bit field, so size must stay below 2 GiB; the default of 1024 MiB is
  // 1073741824 and fits.
  const std::string head = std::string("cpj\x02", 4) + velm::test::Int32LE(static_cast<std::int32_t>(size));
  spool.Append(head.data(), head.size());
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // A short last block makes read fail but leaves its length in gcount, so it is still appended.
  // The following read gets 0 bytes and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    spool.Append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  // The two zero bytes separate the descriptor from the id, which has to be exactly 8 characters
  // long.
  const std::string tail =
      velm::json{{"type", 1}, {"name", "Raw_Capture"}}.dump() + std::string(2, '\0') + id;
  spool.Append(tail.data(), tail.size());
  return spool;
}

double AgentRaw(const fs::path& file, std::uint64_t size, int run) {
  auto connection = std::make_shared<velm::test::RecordingConnection>();
  auto manager = velm::CreateSubscriberManager(connection, nullptr, nullptr, velm::AgentMessageTypes());
  // Eight characters and the terminator: run 2 gives "bench002".
  char id[9];
  std::snprintf(id, sizeof id, "bench%03d", run);
  // Spooling comes before the clock starts, so building the message does not count against the
  // agent.
  velm::SpoolFile message = SpoolMessage(file, size, id);
  const auto start = Clock::now();
  manager->HandleBinary(std::move(message));
  const auto replies = velm::test::RepliesOf(*connection, id, std::chrono::minutes(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto results = velm::test::Results(replies);
  // The last result decides, because earlier ones such as "Parsing OK" only report progress.
  if (results.empty() || results.back().value("result", "") != "ClientPrintJob done")
    throw std::runtime_error("agent job failed: " + velm::json(replies).dump());
  manager->Shutdown();
  ClearCaptures();
  return seconds;
}

// From the whole message handed over to "Parsing OK" for a ZIP job of 50 small PDF files, in ms.
double ZipParsingMs(int run) {
  std::vector<std::pair<std::string, std::string>> entries;
  velm::json metadata = velm::json::array();
  for (int i = 0; i < 50; ++i) {
    const std::string name = "doc" + std::to_string(i) + ".pdf";
    metadata.push_back({{"file_name", name}, {"copies", 1}, {"file_type", 5}});
    entries.emplace_back(name,
                         "%PDF-1.4\n" + std::string(20000, static_cast<char>('a' + i % 26)) + "\n%%EOF\n");
  }
  // Added after the loop, when the metadata lists all 50 files, but placed first in the archive.
  entries.insert(entries.begin(), {"metadata.json", metadata.dump()});
  // A printer that is not there: only the parsing is measured; the files then fail quickly.
  const std::string payload =
      velm::test::JobPayload(velm::test::MakeZip(entries), {{"type", 4}, {"ip", "127.0.0.1"}, {"port", 9}});
  auto connection = std::make_shared<velm::test::RecordingConnection>();
  auto manager = velm::CreateSubscriberManager(connection, nullptr, nullptr, velm::AgentMessageTypes());
  char id[9];
  std::snprintf(id, sizeof id, "zip%05d", run);
  velm::SpoolFile message = velm::test::BinaryMessage(payload, id);
  const auto start = Clock::now();
  // The clock stops at the first message of any kind on this fresh connection.
  manager->HandleBinary(std::move(message));
  while (connection->Count() == 0) connection->WaitFor(1, std::chrono::milliseconds(1));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Lets the job finish its replies before the manager is shut down; this wait is not in the
  // figure.
  velm::test::RepliesOf(*connection, id);
  manager->Shutdown();
  return ms;
}

// Takes a copy, so the caller's runs keep their order for printing. Needs at least one value; 21
// values give index 10, 3 give index 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMb = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--size-mb")) sizeMb = std::stoull(argv[i + 1]);
  // mkdtemp replaces the X characters in place, so g_dir can be set only afterwards.
  std::string templ = "/tmp/velm-jb-XXXXXX";
  if (!mkdtemp(templ.data())) return 1;
  g_dir = templ;
  velm::InstallCupsPrinters();
  // The environment is set before the first request and before any child starts, so this process,
  // lp and the script all inherit the private server's settings.
  setenv("CUPS_SERVER", (g_dir / "cups.sock").c_str(), 1);
  setenv("CUPS_SERVERROOT", (g_dir / "client").c_str(), 1);
  setenv("LOCALAPPDATA", (g_dir / "data").c_str(), 1);
  setenv("TMPDIR", g_dir.c_str(), 1);
  velm::logger().UseFile(g_dir / "events.log");
  if (std::system(("'" VELM_SOURCE_DIR "/scripts/test-printers' start '" + g_dir.string() + "' >/dev/null")
                      .c_str()) != 0)
    return 1;
  int status = 0;
  try {
    const std::uint64_t size = sizeMb << 20;
    const fs::path file = g_dir / "raw.bin";
    {
      // The enclosing block closes the stream, so the file is fully written before a run reads it.
      std::ofstream out(file, std::ios::binary);
      // The fixed seed gives the same bytes on each start. A block is 131072 values of 8 bytes, 1
      // MiB.
      std::mt19937_64 random(42);
      std::vector<std::uint64_t> block((1 << 20) / 8);
      for (std::uint64_t done = 0; done < size; done += 1 << 20) {
        for (auto& v : block) v = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      }
    }
    std::vector<double> parsing;
    for (int run = 0; run < 21; ++run) parsing.push_back(ZipParsingMs(run));
    std::printf(
        "ZIP job of 50 small PDF files: message handed over to \"Parsing OK\" median %.2f ms, max %.2f ms "
        "(21 runs; target at most 50 ms)\n",
        Median(parsing), *std::max_element(parsing.begin(), parsing.end()));
    // Read after the ZIP runs, so their peak is already included and only growth through the raw
    // runs shows.
    const long rssBefore = MaxRssKiB();
    std::vector<double> agent, lp;
    for (int run = 0; run < 3; ++run) {
      // MB here means 10^6 bytes: 1024 MiB in 2 s is about 536.9 MB/s.
      lp.push_back(static_cast<double>(size) / 1e6 / LpRaw(file));
      agent.push_back(static_cast<double>(size) / 1e6 / AgentRaw(file, size, run));
    }
    const long rssAfter = MaxRssKiB();
    std::printf("Raw job of %llu MiB to Raw_Capture, 3 runs each, alternating, to the job's end:\n",
                static_cast<unsigned long long>(sizeMb));
    std::printf("  lp -o raw   median %7.1f MB/s (runs: %.1f %.1f %.1f)\n", Median(lp), lp[0], lp[1], lp[2]);
    std::printf("  agent job   median %7.1f MB/s (runs: %.1f %.1f %.1f)\n", Median(agent), agent[0], agent[1],
                agent[2]);
    std::printf("  ratio agent / lp: %.2f (target at least 0.90)\n", Median(agent) / Median(lp));
    std::printf("  peak resident memory: %ld KiB before the runs, %ld KiB after\n", rssBefore, rssAfter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  // Reached after a failure too, and before the directory goes, since the server's socket is in
  // it.
  std::system(("'" VELM_SOURCE_DIR "/scripts/test-printers' stop '" + g_dir.string() + "'").c_str());
  fs::remove_all(g_dir);
  return status;
}
