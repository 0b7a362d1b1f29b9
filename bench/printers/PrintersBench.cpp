// Printer information and raw printing speed against a private print server with ten queues (the virtual
// printers of scripts/test-printers plus six more IPP Everywhere queues):
//
// - "printers_complete_list" through the agent's dispatcher (request in, end marker out) at detail levels
//   0 and 1, for all ten printers; each repetition is one request, the median is the figure
//   (target: at most 50 ms);
// - a printer creation event: from lpadmin adding a queue to the printers watcher's subscriber (median;
//   target: at most 300 ms);
// - a raw document of 100 MB submitted through the printer device (BeginDoc, one Write, EndDoc) against
//   `lp -o raw` of the same file, alternating, five runs each; the throughput ratio is the figure
//   (target: at least 0.9).
//
//   build/bench/printers/printers_bench              (everything; about a minute)
//   build/bench/printers/printers_bench --list-only  (the lists only)
//   build/bench/printers/printers_bench --raw-only   (the raw comparison only)
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/HandlerTable.h"
#include "common/Json.h"
#include "printers/PrintersWatcher.h"
#include "printing/HarPrinters.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsPrinters.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "support/RecordingConnection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_dir;

// Sends one "printers_complete_list" and waits for its end marker; throws when the answer is an error.
void CompleteList(velm::SubscriberManager& manager, velm::test::RecordingConnection& connection,
                  int detailLevel) {
  static int id = 0;
  const std::size_t before = connection.Count();
  const std::string data = velm::json{{"detail_level", detailLevel}}.dump();
  manager.HandleText(velm::json{
      {"id", "b" + std::to_string(++id)},
      {"type", "printers_complete_list"},
      {"data", data}}.dump());
  if (!connection.WaitFor(before + 2)) throw std::runtime_error("no answer");
  const auto texts = connection.Texts();
  const velm::json result = velm::json::parse(texts[before]);
  if (result["type"] != "message" || result["data"]["result"].size() != 10)
    throw std::runtime_error("unexpected answer: " + texts[before].substr(0, 300));
}

void BM_CompleteList(benchmark::State& state) {
  auto connection = std::make_shared<velm::test::RecordingConnection>();
  auto manager = velm::CreateSubscriberManager(connection, nullptr, nullptr, velm::AgentMessageTypes());
  CompleteList(*manager, *connection, static_cast<int>(state.range(0)));  // warm: first connection, fonts
  for (auto _ : state) CompleteList(*manager, *connection, static_cast<int>(state.range(0)));
  manager->Shutdown();
}
BENCHMARK(BM_CompleteList)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

// ------------------------------------------------------------------------------------- printer events

// From lpadmin adding a queue (the print server has reported it once lpadmin returns) to the creation
// event at a subscriber of the printers watcher (target: at most 300 ms). Manual time: the queue's removal
// between repetitions is not counted.
void BM_PrinterCreatedEvent(benchmark::State& state) {
  velm::TPrintersWatcher watcher;
  if (!watcher.Start()) throw std::runtime_error("the printers watcher did not start");
  std::mutex lock;
  std::condition_variable arrived;
  std::string seen;
  auto subscription = watcher.Subscribe(velm::TPrintersWatcher::kCreationMask,
                                        [&](std::uint32_t, const velm::TExtendedInfoPrinter& info, bool) {
                                          std::lock_guard<std::mutex> hold(lock);
                                          seen = info.Name.HasValue() ? info.Name.Value() : "";
                                          arrived.notify_all();
                                        });
  int n = 0;
  for (auto _ : state) {
    const std::string name = "Bench_Event_" + std::to_string(++n);
    if (std::system(("lpadmin -p " + name + " -E -v socket://127.0.0.1:9 -m raw 2>/dev/null").c_str()) != 0)
      throw std::runtime_error("lpadmin failed");
    const auto added = Clock::now();
    {
      std::unique_lock<std::mutex> hold(lock);
      if (!arrived.wait_for(hold, std::chrono::seconds(5), [&] { return seen == name; }))
        throw std::runtime_error("no creation event for " + name);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - added).count());
    std::system(("lpadmin -x " + name).c_str());
  }
}
BENCHMARK(BM_PrinterCreatedEvent)
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->ReportAggregatesOnly(true);

// ------------------------------------------------------------------------------------- raw documents

int WaitForJob(int jobId) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                   jobId);
  for (int i = 0; i < 1200; ++i) {
    auto request = velm::cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    auto result = velm::cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/jobs/");
    const int jobState = velm::cups::Integer(result.response.get(), "job-state");
    if (jobState >= IPP_JSTATE_CANCELED) return jobState;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Lets the previous job leave the server and its capture file go, so that runs do not compete.
void Settle(int jobId) {
  if (WaitForJob(jobId) != IPP_JSTATE_COMPLETED)
    throw std::runtime_error("job " + std::to_string(jobId) + " failed");
  for (const auto& entry : fs::directory_iterator(g_dir / "capture")) fs::remove(entry.path());
}

double AgentRaw(const std::vector<char>& bytes) {
  std::unique_ptr<velm::TPrinter> printer = velm::NewPrinterDevice();
  printer->SelectPrinter("Raw_Capture");
  printer->SetRawMode(true);
  printer->Title = "bench raw";
  const auto start = Clock::now();
  printer->BeginDoc();
  std::size_t written = 0;
  if (!printer->Write(bytes.data(), bytes.size(), written) || written != bytes.size())
    throw std::runtime_error("raw write failed");
  const int jobId = printer->EndDoc();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Settle(jobId);
  return seconds;
}

double LpRaw(const fs::path& file) {
  const std::string command = "lp -d Raw_Capture -o raw -t 'bench lp' '" + file.string() + "'";
  const auto start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  char line[256] = "";
  std::string output;
  while (pipe && fgets(line, sizeof line, pipe)) output += line;
  if (!pipe || pclose(pipe) != 0) throw std::runtime_error("lp failed: " + output);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // "request id is Raw_Capture-12 (1 file(s))"
  const auto dash = output.find("Raw_Capture-");
  Settle(dash == std::string::npos ? 0 : std::atoi(output.c_str() + dash + 12));
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void RawComparison() {
  constexpr std::size_t kSize = 100u * 1000 * 1000;
  std::vector<char> bytes(kSize);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  const fs::path file = g_dir / "raw-100MB.bin";
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  std::vector<double> agent, lp;
  for (int run = 0; run < 5; ++run) {
    lp.push_back(kSize / 1e6 / LpRaw(file));
    agent.push_back(kSize / 1e6 / AgentRaw(bytes));
  }
  const double agentMedian = Median(agent), lpMedian = Median(lp);
  std::printf("\nRaw document of 100 MB to Raw_Capture, 5 runs each, alternating:\n");
  std::printf("  lp -o raw     median %7.1f MB/s  (runs:", lpMedian);
  for (double v : lp) std::printf(" %.1f", v);
  std::printf(")\n  agent (Write) median %7.1f MB/s  (runs:", agentMedian);
  for (double v : agent) std::printf(" %.1f", v);
  std::printf(")\n  ratio agent / lp: %.2f (target at least 0.90)\n", agentMedian / lpMedian);
  fs::remove(file);
}

int StartPrinters() {
  const std::string command = "VELM_TEST_PRINTERS_EXTRA=6 '" VELM_SOURCE_DIR
                              "/scripts/test-printers' start '" +
                              g_dir.string() + "' >/dev/null";
  return std::system(command.c_str());
}

void StopPrinters() {
  const std::string command = "'" VELM_SOURCE_DIR "/scripts/test-printers' stop '" + g_dir.string() + "'";
  std::system(command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string templ = "/tmp/velm-pb-XXXXXX";
  if (!mkdtemp(templ.data())) return 1;
  g_dir = templ;
  velm::InstallCupsPrinters();
  setenv("CUPS_SERVER", (g_dir / "cups.sock").c_str(), 1);
  setenv("CUPS_SERVERROOT", (g_dir / "client").c_str(), 1);
  setenv("LOCALAPPDATA", (g_dir / "data").c_str(), 1);
  velm::logger().UseFile(g_dir / "events.log");
  if (StartPrinters() != 0) {
    std::fprintf(stderr, "the virtual printers did not start (see %s/log)\n", g_dir.c_str());
    return 1;
  }
  int status = 0;
  try {
    // --list-only / --raw-only choose one of the two parts; other arguments go to the benchmark library.
    bool list = true, raw = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--list-only"))
        raw = false;
      else if (!std::strcmp(argv[i], "--raw-only"))
        list = false;
      else
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (list) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (raw) RawComparison();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "benchmark failed: %s\n", error.what());
    status = 1;
  }
  StopPrinters();
  return status;
}
