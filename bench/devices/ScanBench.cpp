// Scanning speed against the SANE test backend (a configuration of its own with a bed large enough for A4):
//
// - one 300-dpi colour A4 page (2480 x 3508 pixels) to PNG bytes queued on a connection, five runs: the
//   time split into scanning (the backend reads the page), encoding (PNG, in the scanner worker, as it
//   reports) and sending (the dispatcher queues the binary message on the connection);
// - a 10-sheet feeder batch through "scan_job" at 300 dpi: when each page reaches the connection, to show
//   that pages stream one by one (the first arrives long before the last is scanned).
//
//   build/bench/devices/scan_bench
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "app/HandlerTable.h"
#include "devices/ClientScanJobParser.h"
#include "devices/ScanJobHandler.h"
#include "devices/ScannersWatcher.h"
#include "devices/sane/SaneScanners.h"
#include "protocol/Services.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

using namespace velm;
using Clock = std::chrono::steady_clock;

static double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main() {
  test::TempDir dir;
  logger().UseFile(dir.Path() / "events.log");
  test::WriteFileText(dir.Path() / "dll.conf", "test\n");
  std::string conf = test::ReadFileText("/etc/sane.d/test.conf");
  conf =
      std::regex_replace(conf, std::regex("test-picture \"Solid black\""), "test-picture \"Color pattern\"");
  conf = std::regex_replace(conf, std::regex("geometry_max 200.0"), "geometry_max 300.0");
  test::WriteFileText(dir.Path() / "test.conf", conf);
  ::setenv("SANE_CONFIG_DIR", dir.Path().c_str(), 1);
  auto watcher = std::make_shared<TScannersWatcher>(std::make_unique<TSaneScanners>(VELM_SCANNER_WORKER));

  // One page, split.
  TClientScanJobParser job(json{{"scanner_name", "test:0"}, {"resolution", 300}, {"output_image_format", 1}});
  TScanSettings settings;
  settings.Encoding = job.Encoding(AgentScanPdfInfo(""));
  settings.Resolution = 300;
  settings.WidthMm = 210;
  settings.HeightMm = 297;
  auto connection = std::make_shared<test::RecordingConnection>();
  auto manager = CreateSubscriberManager(connection, nullptr, nullptr, AgentMessageTypes());
  std::printf("one 300-dpi colour A4 page to PNG (ms): scan, encode, send\n");
  std::vector<double> totals;
  for (int run = 0; run < 5; ++run) {
    std::atomic<bool> cancel{false};
    auto device = watcher->Backend().Open("test:0", settings);
    TEncodedScanPage page;
    const auto t0 = Clock::now();
    device->NextPage(page, cancel);
    const auto t1 = Clock::now();
    const std::size_t size = page.Bytes.size();
    connection->Clear();
    connection->SendBinary(page.Bytes);  // what the dispatcher does with a page: one copy into the outbox
    const auto t2 = Clock::now();
    std::printf("  run %d: PNG %zu bytes: scan %.0f, encode %.0f, send %.1f\n", run + 1, size,
                Ms(t1 - t0 - page.EncodeTime), Ms(page.EncodeTime), Ms(t2 - t1));
    totals.push_back(Ms(t2 - t0));
  }
  std::sort(totals.begin(), totals.end());
  std::printf("  median total %.0f ms\n", totals[totals.size() / 2]);

  // A feeder batch through the dispatcher: arrival times of the pages.
  connection->Clear();
  auto services = std::make_shared<TServices>();
  services->Add(watcher);
  manager->SetServices(services);
  const auto start = Clock::now();
  manager->HandleText(json{
      {"id", "b"},
      {"type", "scan_job"},
      {"data",
       json{{"scanner_name", "test:0"},
            {"resolution", 300},
            {"output_image_format", 1},
            {"enable_feeder", true},
            {"feeder_count", 0}}
           .dump()}}.dump());
  std::vector<double> arrivals;
  std::size_t seen = 0;
  for (;;) {
    if (!connection->WaitFor(seen + 1, std::chrono::seconds(300))) break;
    auto messages = connection->Messages();
    bool ended = false;
    for (; seen < messages.size(); ++seen) {
      if (messages[seen].binary && messages[seen].bytes.size() > 1)
        arrivals.push_back(Ms(Clock::now() - start));
      if (!messages[seen].binary && messages[seen].text.find("\"last\":true") != std::string::npos)
        ended = true;
    }
    if (ended) break;
  }
  const double end = Ms(Clock::now() - start);
  std::printf("10-sheet feeder batch, 300 dpi colour PNG (the whole 300 mm bed per sheet): %zu pages\n",
              arrivals.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i)
    std::printf("  page %zu arrived at %.0f ms\n", i + 1, arrivals[i]);
  std::printf("  end marker at %.0f ms\n", end);
  manager->Shutdown();
  return arrivals.size() == 10 ? 0 : 1;
}
