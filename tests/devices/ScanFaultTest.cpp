// Scanners that fail: the SANE test backend configured to answer every read with SANE_STATUS_JAMMED (its
// own configuration, apart from the other scan tests), and scanner drivers that crash or are missing. The
// page is told why the batch ended, and the agent goes on.
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "devices/DeviceTestSupport.h"
#include "devices/ScannersWatcher.h"
#include "devices/sane/SaneScanners.h"

namespace velm {
namespace {

using test::DeviceSessionTest;

class JammedScanner : public DeviceSessionTest {
 protected:
  void SetUp() override {
    DeviceSessionTest::SetUp();
    test::WriteFileText(config_.Path() / "dll.conf", "test\n");
    std::string conf = test::ReadFileText("/etc/sane.d/test.conf");
    conf = std::regex_replace(conf, std::regex("read-status-code \"Default\""),
                              "read-status-code \"SANE_STATUS_JAMMED\"");
    test::WriteFileText(config_.Path() / "test.conf", conf);
    ::setenv("SANE_CONFIG_DIR", config_.Path().c_str(), 1);
    auto services = std::make_shared<TServices>();
    services->Add(std::make_shared<TScannersWatcher>(std::make_unique<TSaneScanners>(VELM_SCANNER_WORKER)));
    manager_->SetServices(services);
  }
  test::TempDir config_;
};

TEST_F(JammedScanner, AJamIsReportedBeforeTheEmptyMessageAndTheEndMarker) {
  Send("1", "scan_job", {{"scanner_name", "test:0"}, {"resolution", 25}, {"enable_feeder", true}});
  auto envelopes = WithoutIds(WaitEnd("1", std::chrono::seconds(60)));
  EXPECT_EQ(envelopes, (std::vector<json>{Result({{"result", "Parsing OK. Starting scanning"}}),
                                          Error("Scanner source error: The feeder is jammed"), End()}));
  // The empty binary message came between the error and the end marker.
  std::size_t binaries = 0;
  for (const auto& message : connection_->Messages())
    if (message.binary) {
      ++binaries;
      EXPECT_EQ(message.bytes, std::vector<std::uint8_t>({'1'}));
    }
  EXPECT_EQ(binaries, 1u);
}

// A driver that lists test:0 and dies once the device is open, and an agent without its scanner worker.
class BrokenDriver : public DeviceSessionTest {
 protected:
  void Use(const std::filesystem::path& worker) {
    auto services = std::make_shared<TServices>();
    services->Add(std::make_shared<TScannersWatcher>(std::make_unique<TSaneScanners>(worker)));
    manager_->SetServices(services);
  }
  std::filesystem::path CrashingWorker() {
    const auto path = dir_.Path() / "crashing-scanner";
    // The first byte of the request says list or scan; the answer is a frame (type, 32-bit length).
    test::WriteFileText(path,
                        "#!/bin/sh\n"
                        "if [ \"$(head -c 1)\" = L ]; then printf 'N\\012\\000\\000\\000[\"test:0\"]' >&0; exit 0; fi\n"
                        "printf 'O\\000\\000\\000\\000' >&0\n"
                        "kill -SEGV $$\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(BrokenDriver, ACrashEndsTheJobWithAnErrorAndTheSessionGoesOn) {
  Use(CrashingWorker());
  for (const std::string id : {"1", "2"}) {
    Send(id, "scan_job", {{"scanner_name", "test:0"}, {"resolution", 25}});
    EXPECT_EQ(WithoutIds(WaitEnd(id, std::chrono::seconds(30))),
              (std::vector<json>{Result({{"result", "Parsing OK. Starting scanning"}}),
                                 Error("Scanner source error: The scanner driver stopped unexpectedly"), End()}))
        << id;
  }
}

// The worker encodes the pages: the agent passes a page's bytes on as they came, whatever they hold, and a
// page frame too short for its header ends the job with an error.
TEST_F(BrokenDriver, APagesBytesArePassedOnAsTheyCameAndAFrameTooShortForAPageIsAnError) {
  const auto path = dir_.Path() / "scripted-scanner";
  // After "opened": a page of an 8-byte header and "abcd", then a page frame of two bytes.
  test::WriteFileText(path,
                      "#!/bin/sh\n"
                      "head -c 1 >/dev/null\n"
                      "printf 'O\\000\\000\\000\\000' >&0\n"
                      "printf 'P\\014\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000abcd' >&0\n"
                      "printf 'P\\002\\000\\000\\000ab' >&0\n"
                      "cat >/dev/null\n");
  ::chmod(path.c_str(), 0700);
  Use(path);
  Send("1", "scan_job", {{"scanner_name", "test:0"}, {"resolution", 25}});
  EXPECT_EQ(WithoutIds(WaitEnd("1", std::chrono::seconds(30))),
            (std::vector<json>{Result({{"result", "Parsing OK. Starting scanning"}}),
                               Error("Scanner source error: Data parameter out of range"), End()}));
  std::vector<std::vector<std::uint8_t>> binaries;
  for (const auto& message : connection_->Messages())
    if (message.binary) binaries.push_back(message.bytes);
  EXPECT_EQ(binaries, (std::vector<std::vector<std::uint8_t>>{{'a', 'b', 'c', 'd', '1'}, {'1'}}));
}

TEST_F(BrokenDriver, WithoutItsWorkerTheAgentListsNoScannersAndSaysScanningIsUnavailable) {
  Use(dir_.Path() / "no-such-worker");
  Send("1", "scanner_list", json::object());
  EXPECT_EQ(WithoutIds(WaitEnd("1")), (std::vector<json>{Result({{"result", json::array()}}), End()}));
  Send("2", "scan_job", {{"scanner_name", "test:0"}, {"resolution", 25}});
  const auto envelopes = WithoutIds(WaitEnd("2"));
  ASSERT_FALSE(envelopes.empty());
  EXPECT_EQ(envelopes.front(), Error("Could not establish a connection with scanner. Check if TWAIN is installed"));
}

}  // namespace
}  // namespace velm
