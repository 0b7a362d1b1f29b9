// A scanner that jams: the SANE test backend configured to answer every read with SANE_STATUS_JAMMED (its
// own configuration, apart from the other scan tests). The page is told why the batch ended.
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
    services->Add(std::make_shared<TScannersWatcher>(std::make_unique<TSaneScanners>()));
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

}  // namespace
}  // namespace velm
