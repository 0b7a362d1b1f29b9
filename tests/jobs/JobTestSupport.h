// Building client print job payloads and messages for tests, and reading a request's replies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "certs/CertificateStore.h"
#include "common/Json.h"
#include "common/SpoolFile.h"
#include "jobs/HarFileStream.h"
#include "protocol/SubscriberManager.h"
#include "runtime/Desktop.h"
#include "support/ListedDestinations.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

namespace velm {
class TPrintJobsWatcher;
}

namespace velm::test {

// A ZIP archive (bytes) of the entries (name, content), deflated unless stored is set.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored = false);
// A job payload: DataLength, the data section, the printer descriptor.
std::string JobPayload(const std::string& data, const json& printer);
std::string JobPayloadText(const std::string& data, const std::string& printerText);
// A group payload of job payloads, with locators of each.
std::string GroupPayload(const std::vector<std::string>& jobs);
// The payload as a window over a spooled file (what the dispatcher hands over).
THarFileStream PayloadStream(const std::string& payload);
// A whole binary message: the job (or group) header, the payload, two unused bytes and the 8-byte id.
SpoolFile BinaryMessage(const std::string& payload, const std::string& id, bool group = false);
// 4-byte little-endian.
std::string Int32LE(std::int32_t value);

// The envelopes of request id, in order, once its end marker has arrived (or what came within timeout).
std::vector<json> RepliesOf(RecordingConnection& connection, const std::string& id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The "data" of the result envelopes and the texts of the error envelopes of replies.
std::vector<json> Results(const std::vector<json>& replies);
std::vector<std::string> Errors(const std::vector<json>& replies);

// A desktop that answers without a user: sites refused, yes to every question, no messages shown; the
// print dialog answers choice (none: cancelled).
class QuietDesktop : public Desktop {
 public:
  void ShowInformation(const std::string&, const std::string&) override {}
  void ShowError(const std::string&, const std::string&) override {}
  void SetServerStatus(ServerStatus, const std::string&) override {}
  void AskSite(const std::string&, std::function<void(SiteDecision)> done) override { done({}); }
  bool AskYesNo(const std::string&, const std::string&) override { return true; }
  void ShowInformationAndWait(const std::string&, const std::string&) override {}
  std::optional<PrinterChoiceAnswer> ChoosePrinter(const std::string&) override { return choice; }
  std::optional<PrinterChoiceAnswer> choice;
};

// The agent's print jobs watcher for every test of the process, started once (as the agent shares one with
// all its dispatchers).
std::shared_ptr<TPrintJobsWatcher> SharedJobsWatcher();

// A dispatcher with the agent's handler table, a quiet desktop, the test CA for session certificates and
// the shared print jobs watcher; jobs are sent as binary messages and their replies read back.
class JobDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<json> Send(const std::string& payload, const std::string& id,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The text encrypted for this connection's session certificate (Base64 DER of a CMS message), as a page
  // sends a document password.
  std::string EncryptForSession(const std::string& text);

  ScopedDataDir data_;
  TempDir dir_;
  QuietDesktop desktop_;
  // The allow list of the dispatcher's jobs (network targets and downloads on loopback need it).
  std::shared_ptr<ListedDestinations> destinations_ = std::make_shared<ListedDestinations>();
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
};

// The installed PDF printer of the virtual printers, and the result that ends a job that printed.
inline const json kEvePdf = {{"type", 1}, {"name", "Eve_Pdf"}};
inline const json kDone = {{"result", "ClientPrintJob done"}};

// An HTTP server on a loopback port for download tests: "/<n>" answers n bytes 'x', "/stream/<n>" answers
// n bytes without announcing their length (the end is the connection's), anything else 404. One thread
// serves the connections one after another until the server goes.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  std::string Url(const std::string& path) const;
  int Port() const { return port_; }
  // The requests that reached the server so far.
  int Requests() const { return requests_; }

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace velm::test
