// A real listener on a loopback port with a private data directory, a scripted desktop and a recording
// dispatcher, for the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "certs/CertificateStore.h"
#include "protocol/SubscriberManager.h"
#include "runtime/Desktop.h"
#include "runtime/MainLoop.h"
#include "server/ServerThread.h"
#include "server/WsTestClient.h"
#include "support/TestSupport.h"

namespace velm::test {

// Waits until pred() holds (checked under the mutex at every notification), at most timeout.
template <class Pred>
bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, timeout, pred);
}

// Answers site questions from a script; a question without a scripted answer stays open until Answer.
class ScriptedDesktop : public Desktop {
 public:
  void ShowInformation(const std::string&, const std::string&) override {}
  void ShowError(const std::string&, const std::string&) override {}
  void SetServerStatus(ServerStatus status, const std::string& text) override;
  void AskSite(const std::string& site, std::function<void(SiteDecision)> done) override;
  bool AskYesNo(const std::string&, const std::string&) override { return false; }

  void Script(SiteDecision decision);
  // Answers the oldest open question.
  void Answer(SiteDecision decision);
  std::vector<std::string> AskedSites();
  std::vector<std::pair<ServerStatus, std::string>> Statuses();
  bool WaitForQuestions(std::size_t count);
  bool WaitForStatus(ServerStatus status, std::size_t atLeast);

 private:
  // guards everything below
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SiteDecision> script_;
  std::deque<std::function<void(SiteDecision)>> open_;
  std::vector<std::string> asked_;
  std::vector<std::pair<ServerStatus, std::string>> statuses_;
};

// What the recording dispatchers of one test received.
struct Recording {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  std::vector<std::filesystem::path> binaryFiles;
  std::vector<std::weak_ptr<Connection>> connections;
  int created = 0;
  int shutdowns = 0;
  int destroyed = 0;

  bool Wait(std::function<bool()> pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitUntil(mutex, changed, pred, timeout);
  }
};

// Records every message; a text "echo:<x>" is answered with "<x>" through the connection.
class RecordingDispatcher : public SubscriberManager {
 public:
  RecordingDispatcher(std::weak_ptr<Connection> connection, std::shared_ptr<Recording> recording);
  ~RecordingDispatcher() override;
  void HandleText(std::string_view message) override;
  void HandleBinary(SpoolFile message) override;
  void Shutdown() override;

  // The subscriber-facing side is not used by the server: sends go straight to the connection.
  void SendMessage(Subscriber&, json data) override;
  void SendBinary(Subscriber&, std::vector<std::uint8_t> bytes) override;
  void SendError(Subscriber&, const std::string& message) override;
  void Finish(Subscriber&) override {}
  std::string DecryptText(const std::string&) override;
  const TCertificateEntry& SessionCertificate() override;
  Desktop* GetOwner() const override { return nullptr; }
  void SetServices(std::shared_ptr<const TServices> services) override { services_ = std::move(services); }
  std::shared_ptr<const TServices> Services() const override { return services_; }
  void RunInOrder(std::function<void()> work) override { work(); }

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<Recording> recording_;
  std::shared_ptr<const TServices> services_ = std::make_shared<const TServices>();
};

// The shared throw-away CA and a localhost server certificate issued by it.
const TCertificateEntry& TestCA();
std::shared_ptr<const TCertificateStore> TestServerStore();
std::string TestCAPem();

// A port that was free a moment ago.
std::uint16_t FreePort();

class ServerFixture : public testing::Test {
 protected:
  // Starts the listener on a free port with the standard acceptance handler unless the test set onAccept.
  void StartServer(std::uint16_t port = 0);
  void TearDown() override;

  // A client that completed TLS.
  std::unique_ptr<WsTestClient> Connect();
  // A client with an open WebSocket (no greeting read yet).
  std::unique_ptr<WsTestClient> OpenWebSocket(const std::string& target, const std::string& origin);
  void AllowSite(const std::string& line);
  void BlockSite(const std::string& line);
  std::vector<std::filesystem::path> SpoolFiles();

  ScopedDataDir data;
  TempDir spool;
  ScriptedDesktop desktop;
  std::shared_ptr<Recording> recording = std::make_shared<Recording>();
  std::vector<std::string> errors;
  std::mutex errorsMutex;
  AcceptHandler onAccept;  // optional replacement of the standard handler
  std::chrono::milliseconds handshakeTimeout{30000};
  // Listener settings a test may change before StartServer.
  std::string listenAddress;
  std::string userName = "alice";
  std::size_t maxConnectionsPerAddress = TListenerSettings{}.MaxConnectionsPerAddress;
  std::size_t maxHandshakesPerAddress = TListenerSettings{}.MaxHandshakesPerAddress;
  std::size_t maxHandshakes = TListenerSettings{}.MaxHandshakes;
  std::uint64_t spoolKeepFree = TListenerSettings{}.SpoolKeepFree;
  std::unique_ptr<MainLoop> loop;
  std::unique_ptr<THTTPSServerListeningThread> listener;
  std::uint16_t port = 0;
};

}  // namespace velm::test
