/*
 * Builds print job messages byte by byte, passes them to a dispatcher and collects its JSON
 * replies, and also serves generated downloads over loopback HTTP. The builders nest: data and
 * printer text make a job, jobs make a group, and a header and an id wrap either into a message.
 * Replies are picked by that id alone, so requests on one connection need different ids. The
 * fixture's SetUp creates the connection and manager that its sending and encrypting helpers use,
 * so it must have run first.
 */
#include "jobs/JobTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app/HandlerTable.h"
#include "common/Base64.h"
#include "printers/PrintJobsWatcher.h"
#include "protocol/Services.h"

namespace velm::test {

std::shared_ptr<TPrintJobsWatcher> SharedJobsWatcher() {
  // The static is initialized once even when threads race here, and Start runs inside the
  // initializer, so no caller gets a watcher that has not been started.
  static std::shared_ptr<TPrintJobsWatcher> watcher = [] {
    auto w = std::make_shared<TPrintJobsWatcher>(2);
    w->Start();
    return w;
  }();
  return watcher;
}

void JobDispatchTest::SetUp() {
  connection_ = std::make_shared<RecordingConnection>();
  manager_ = CreateSubscriberManager(connection_, &desktop_, TestCAStore(), AgentMessageTypes());
  auto services = std::make_shared<TServices>();
  services->Add<PrintJobsWatcher>(SharedJobsWatcher());
  services->Add<TDestinationCheck>(destinations_);
  manager_->SetServices(services);
}

// Shuts down while desktop_, which the manager was given as a plain pointer, still exists.
void JobDispatchTest::TearDown() { manager_->Shutdown(); }

std::string JobDispatchTest::EncryptForSession(const std::string& text) {
  const auto replies = SendRequest(*manager_, *connection_, "cert", "session_certificate", json::object());
  EXPECT_FALSE(replies.empty());
  // EXPECT_FALSE records a failure but does not stop, so with no replies it is at(0) that throws
  // and ends the test.
  const std::string pem = replies.at(0)["data"]["result"]["certificate"];
  WriteFileText(dir_.Path() / "recipient.pem", pem);
  WriteFileText(dir_.Path() / "plain.txt", text);
  // -binary keeps openssl from converting line ends, so the decrypted text has exactly the bytes
  // that were passed in.
  const RunResult run = RunProgram(
      "/usr/bin/openssl", {"cms", "-encrypt", "-binary", "-in", (dir_.Path() / "plain.txt").string(), "-outform",
                           "DER", "-out", (dir_.Path() / "message.der").string(), "-aes256", "-recip",
                           (dir_.Path() / "recipient.pem").string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return Base64Encode(ReadFileText(dir_.Path() / "message.der"));
}

std::vector<json> JobDispatchTest::Send(const std::string& payload, const std::string& id,
                                        std::chrono::milliseconds timeout) {
  manager_->HandleBinary(BinaryMessage(payload, id));
  return RepliesOf(*connection_, id, timeout);
}

std::string Int32LE(std::int32_t value) {
  // Shifting the unsigned form gives the two's complement bytes for negative values too: 300
  // becomes 2C 01 00 00, and -1 becomes four FF bytes.
  const auto u = static_cast<std::uint32_t>(value);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored) {
  TempDir dir;
  const std::string path = (dir.Path() / "a.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close. The loop therefore binds references into entries; copies local to the loop would
    // be gone by then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // Without ZIP_FL_OVERWRITE a name that is already in the archive is refused, so duplicate
    // entry names end in the exception below.
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The archive is written to disk here, so the file can be read only afterwards, and before dir
  // goes out of scope.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return ReadFileText(path);
}

// The printer text is appended as it is, without a length, so it may be invalid JSON. Data "abc"
// with printer "{}" gives 03 00 00 00, then abc{}, 9 bytes in all.
std::string JobPayloadText(const std::string& data, const std::string& printerText) {
  return Int32LE(static_cast<std::int32_t>(data.size())) + data + printerText;
}

std::string JobPayload(const std::string& data, const json& printer) {
  return JobPayloadText(data, printer.dump());
}

std::string GroupPayload(const std::vector<std::string>& jobs) {
  std::string area;
  json locators = json::array();
  for (const std::string& job : jobs) {
    // Offsets count from the start of the area, not of the payload, and endIndex is inclusive:
    // jobs of 9 and 12 bytes get 0 to 8 and 9 to 20.
    locators.push_back({{"startIndex", area.size()}, {"endIndex", area.size() + job.size() - 1}});
    area += job;
  }
  return Int32LE(static_cast<std::int32_t>(jobs.size())) + Int32LE(static_cast<std::int32_t>(area.size())) +
         area + locators.dump();
}

THarFileStream PayloadStream(const std::string& payload) {
  auto file = std::make_shared<SpoolFile>(
      SpoolFile::Create(std::filesystem::temp_directory_path() / "velm-job-tests"));
  file->Append(payload.data(), payload.size());
  return THarFileStream(file, 0, file->Size());
}

SpoolFile BinaryMessage(const std::string& payload, const std::string& id, bool group) {
  SpoolFile file = SpoolFile::Create(std::filesystem::temp_directory_path() / "velm-job-tests");
  // The explicit lengths count the letters plus the closing 0x02 byte, so they must change along
  // with the header text.
  const std::string head = group ? std::string("cpjg\x02", 5) : std::string("cpj\x02", 4);
  file.Append(head.data(), head.size());
  file.Append(payload.data(), payload.size());
  // Two zero bytes and the id are brought to exactly 10 bytes: "job1" gets four trailing spaces,
  // and an id longer than 8 characters is cut.
  std::string tail(2, '\0');
  tail += id;
  tail.resize(10, ' ');
  file.Append(tail.data(), tail.size());
  return file;
}

std::vector<json> RepliesOf(RecordingConnection& connection, const std::string& id,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each pass rebuilds the list from all recorded texts. The deadline is checked after the scan,
  // so even a zero timeout looks once, and a timeout returns the partial list without failing.
  while (true) {
    std::vector<json> out;
    for (const std::string& text : connection.Texts()) {
      json envelope = json::parse(text);
      if (envelope.value("id", "") != id) continue;
      out.push_back(envelope);
      if (envelope.contains("last")) return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) return out;
    // A reply landing between the scan and Count() raises the awaited number; the 100 ms cap keeps
    // that from stalling the loop, and the next pass finds it.
    connection.WaitFor(connection.Count() + 1, std::chrono::milliseconds(100));
  }
}

std::vector<json> Results(const std::vector<json>& replies) {
  std::vector<json> out;
  for (const json& r : replies)
    if (r.value("type", "") == "message" && r.contains("data")) out.push_back(r["data"]);
  return out;
}

std::vector<std::string> Errors(const std::vector<json>& replies) {
  std::vector<std::string> out;
  for (const json& r : replies)
    if (r.value("type", "") == "error") out.push_back(r["data"].get<std::string>());
  return out;
}

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0)
    throw std::runtime_error("the loopback HTTP server cannot listen");
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The listener is closed only after the join, so Serve never uses a closed or reused descriptor.
// An answer in progress is finished or fails before the thread ends.
LoopbackHttpServer::~LoopbackHttpServer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept
  thread_.join();
  ::close(listener_);
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::Serve() {
  while (true) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    ssize_t n = 0;
    // The whole request is searched each time because the blank line ending the headers may be
    // split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos &&
           (n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
      request.append(buffer, static_cast<std::size_t>(n));
    if (request.rfind("GET ", 0) != 0) {  // a probe or a client that went: nothing to answer
      ::close(client);
      continue;
    }
    ++requests_;
    // "GET /stream/70000 HTTP/1.1" gives the path "/stream/70000" and the digits "70000"; the path
    // "/" leaves no digits and gets the 404.
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    const bool stream = path.rfind("/stream/", 0) == 0;
    const std::string digits = path.substr(stream ? 8 : 1);
    std::string head;
    std::size_t size = 0;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      size = std::stoul(digits);
      head = "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
             (stream ? std::string() : "Content-Length: " + std::to_string(size) + "\r\n") + "\r\n";
    } else {
      head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // The client may hang up early (a refused download): sends then fail, which ends this answer.
    bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    const std::string chunk(65536, 'x');
    // send may take less than asked, so progress follows its return value. If each send is taken
    // whole, 70000 bytes go out as 65536 and 4464; a 404 has size 0 and skips the loop.
    for (std::size_t sent = 0; ok && sent < size;) {
      const std::size_t want = std::min(chunk.size(), size - sent);
      const ssize_t w = ::send(client, chunk.data(), want, MSG_NOSIGNAL);
      ok = w > 0;
      sent += ok ? static_cast<std::size_t>(w) : 0;
    }
    ::close(client);
  }
}

}  // namespace velm::test
