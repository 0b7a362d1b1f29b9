#include "server/ServerFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "certs/CertificateAuthority.h"
#include "common/HarUtils.h"
#include "server/WhiteListForm.h"

namespace velm::test {

void ScriptedDesktop::SetServerStatus(ServerStatus status, const std::string& text) {
  std::lock_guard lock(mutex_);
  statuses_.emplace_back(status, text);
  changed_.notify_all();
}

void ScriptedDesktop::AskSite(const std::string& site, std::function<void(SiteDecision)> done) {
  std::optional<SiteDecision> answer;
  {
    std::lock_guard lock(mutex_);
    asked_.push_back(site);
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    } else {
      open_.push_back(std::move(done));
    }
    changed_.notify_all();
  }
  if (answer) done(*answer);
}

void ScriptedDesktop::Script(SiteDecision decision) {
  std::lock_guard lock(mutex_);
  script_.push_back(decision);
}

void ScriptedDesktop::Answer(SiteDecision decision) {
  std::function<void(SiteDecision)> done;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) throw std::logic_error("no open question");
    done = std::move(open_.front());
    open_.pop_front();
  }
  done(decision);
}

std::vector<std::string> ScriptedDesktop::AskedSites() {
  std::lock_guard lock(mutex_);
  return asked_;
}

std::vector<std::pair<ServerStatus, std::string>> ScriptedDesktop::Statuses() {
  std::lock_guard lock(mutex_);
  return statuses_;
}

bool ScriptedDesktop::WaitForQuestions(std::size_t count) {
  return WaitUntil(mutex_, changed_, [&] { return asked_.size() >= count; });
}

bool ScriptedDesktop::WaitForStatus(ServerStatus status, std::size_t atLeast) {
  return WaitUntil(mutex_, changed_, [&] {
    std::size_t n = 0;
    for (const auto& s : statuses_) n += s.first == status;
    return n >= atLeast;
  });
}

RecordingDispatcher::RecordingDispatcher(std::weak_ptr<Connection> connection,
                                         std::shared_ptr<Recording> recording)
    : connection_(std::move(connection)), recording_(std::move(recording)) {
  std::lock_guard lock(recording_->mutex);
  ++recording_->created;
  recording_->connections.push_back(connection_);
  recording_->changed.notify_all();
}

RecordingDispatcher::~RecordingDispatcher() {
  std::lock_guard lock(recording_->mutex);
  ++recording_->destroyed;
  recording_->changed.notify_all();
}

void RecordingDispatcher::HandleText(std::string_view message) {
  // Recorded before the echo leaves: a test that reads the echo then finds the message recorded.
  {
    std::lock_guard lock(recording_->mutex);
    recording_->texts.emplace_back(message);
    recording_->changed.notify_all();
  }
  if (message.starts_with("echo:"))
    if (auto c = connection_.lock()) c->SendText(message.substr(5));
}

void RecordingDispatcher::HandleBinary(SpoolFile message) {
  const std::vector<std::uint8_t> bytes = message.ReadAll();
  std::lock_guard lock(recording_->mutex);
  recording_->binaries.emplace_back(bytes.begin(), bytes.end());
  recording_->binaryFiles.push_back(message.Path());
  recording_->changed.notify_all();
}

void RecordingDispatcher::Shutdown() {
  std::lock_guard lock(recording_->mutex);
  ++recording_->shutdowns;
  recording_->changed.notify_all();
}

void RecordingDispatcher::SendMessage(Subscriber&, json data) {
  if (auto c = connection_.lock()) c->SendText(data.dump());
}

void RecordingDispatcher::SendBinary(Subscriber&, std::vector<std::uint8_t> bytes) {
  if (auto c = connection_.lock()) c->SendBinary(std::move(bytes));
}

void RecordingDispatcher::SendError(Subscriber&, const std::string& message) {
  if (auto c = connection_.lock()) c->SendText(message);
}

std::string RecordingDispatcher::DecryptText(const std::string&) {
  throw std::runtime_error("the recording dispatcher has no session certificate");
}

const TCertificateEntry& RecordingDispatcher::SessionCertificate() {
  throw std::runtime_error("the recording dispatcher has no session certificate");
}

const TCertificateEntry& TestCA() {
  static const TCertificateEntry ca = CreateCertificateAuthority(2048);
  return ca;
}

std::shared_ptr<const TCertificateStore> TestServerStore() {
  static const std::shared_ptr<const TCertificateStore> store = [] {
    auto s = std::make_shared<TCertificateStore>();
    TCertificateEntry server = IssueServerCertificate(TestCA(), {"localhost", "127.0.0.1"});
    s->Add(std::move(server.certificate), std::move(server.privateKey));
    return s;
  }();
  return store;
}

std::string TestCAPem() { return CertificateToPem(TestCA().certificate.get()); }

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

void ServerFixture::StartServer(std::uint16_t askedPort) {
  loop = std::make_unique<MainLoop>();
  listener = std::make_unique<THTTPSServerListeningThread>(askedPort ? askedPort : FreePort());
  TListenerSettings settings;
  settings.ServerCertificates = TestServerStore();
  settings.desktop = &desktop;
  settings.loop = loop.get();
  settings.HandshakeTimeout = handshakeTimeout;
  settings.SpoolDirectory = spool.Path();
  settings.UserName = userName;
  settings.ListenAddress = listenAddress;
  settings.MaxConnectionsPerAddress = maxConnectionsPerAddress;
  settings.MaxHandshakesPerAddress = maxHandshakesPerAddress;
  settings.MaxHandshakes = maxHandshakes;
  settings.SpoolKeepFree = spoolKeepFree;
  settings.OnError = [this](const std::string& text) {
    std::lock_guard lock(errorsMutex);
    errors.push_back(text);
  };
  auto rec = recording;
  settings.OnAccept = onAccept
                          ? onAccept
                          : MakeAcceptHandler(desktop, *loop, listener->Instances(),
                                              [rec](std::shared_ptr<Connection> connection) {
                                                return std::make_shared<RecordingDispatcher>(connection, rec);
                                              });
  listener->Configure(std::move(settings));
  listener->Start();
  port = listener->BoundPort();
  ASSERT_NE(port, 0);
}

void ServerFixture::TearDown() {
  if (listener) listener->Terminate();
  if (loop) loop->Stop();
  listener.reset();
  loop.reset();
}

std::unique_ptr<WsTestClient> ServerFixture::Connect() {
  auto client = std::make_unique<WsTestClient>(port);
  client->Handshake(TestCAPem());
  return client;
}

std::unique_ptr<WsTestClient> ServerFixture::OpenWebSocket(const std::string& target,
                                                           const std::string& origin) {
  auto client = Connect();
  client->Open(target, origin);
  return client;
}

void ServerFixture::AllowSite(const std::string& line) { RememberSite(line, true); }
void ServerFixture::BlockSite(const std::string& line) { RememberSite(line, false); }

std::vector<std::filesystem::path> ServerFixture::SpoolFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(spool.Path())) files.push_back(entry.path());
  return files;
}

}  // namespace velm::test
