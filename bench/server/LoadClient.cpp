// velm_load: a load client for any TLS WebSocket server on this machine (the agent, or the reference
// server beside it). Each mode prints one JSON line of figures; bench/server/run-server-bench runs the
// modes in interleaved rounds against both servers.
//
//   velm_load idle   --port P --pid PID [--connections 10000] [--threads 4] [--origin O]
//       Opens that many WebSocket connections, reads each one's first message (the greeting), then reports
//       the server's resident memory (VmRSS of PID) before and with all connections open.
//   velm_load upload --port P --pid PID [--bytes 1073741824] [--origin O]
//       Sends one binary message of that size in one frame, then a ping request; the time until the
//       ping's reply arrives gives the end-to-end rate. The server's memory is sampled every 10 ms.
//   velm_load ping   --port P [--count 2000] [--origin O]
//       (every mode: [--timeout-ms T] for any single read or write; 30 s, 600 s for upload)
//       Round trips of {"id":"p<n>","type":"ping","data":"{}"}: sends one, waits for the first message
//       that carries its id, and reports the median, 90th and 99th percentile in microseconds.
//
// Adding a mode: write a function taking Options that prints one JSON object, and add it to kModes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/WsTestClient.h"

namespace {

using velm::test::WsTestClient;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t port = 0;
  int pid = 0;
  std::string origin = "http://localhost:8000";
  long long connections = 10000;
  int threads = 4;
  long long bytes = 1LL << 30;
  long long count = 2000;
  // How long any single read or write may block; a slow server's reply to a 1 GiB upload takes a while.
  int timeoutMs = 0;  // 0: 30 s, and 600 s for upload
};

long RssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    std::getline(status, key);
  }
  throw std::runtime_error("no process " + std::to_string(pid));
}

struct SharedContext {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
};

std::unique_ptr<WsTestClient> OpenOne(const Options& o, SSL_CTX* ctx) {
  auto client = std::make_unique<WsTestClient>(o.port, o.timeoutMs);
  client->Handshake(ctx);
  client->Open("/", o.origin);
  if (!client->ReadMessage()) throw std::runtime_error("the server closed a new connection");
  return client;
}

void Idle(const Options& o) {
  SharedContext shared;
  const long before = RssKiB(o.pid);
  std::vector<std::unique_ptr<WsTestClient>> clients(static_cast<std::size_t>(o.connections));
  std::atomic<long long> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failureMutex;
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < o.threads; ++t)
    workers.emplace_back([&] {
      for (long long i; !failed && (i = next++) < o.connections;) {
        try {
          clients[static_cast<std::size_t>(i)] = OpenOne(o, shared.ctx.get());
        } catch (const std::exception& e) {
          std::lock_guard lock(failureMutex);
          failure = e.what();
          failed = true;
        }
      }
    });
  for (auto& w : workers) w.join();
  if (failed) throw std::runtime_error("opening connections: " + failure);
  const double openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the server settle (freed handshake buffers) before reading its memory.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long with = RssKiB(o.pid);
  std::printf(
      "{\"mode\":\"idle\",\"connections\":%lld,\"rss_before_kib\":%ld,\"rss_with_kib\":%ld,"
      "\"kib_per_connection\":%.2f,\"open_seconds\":%.1f}\n",
      o.connections, before, with, double(with - before) / double(o.connections), openSeconds);
}

void Upload(const Options& o) {
  SharedContext shared;
  auto client = OpenOne(o, shared.ctx.get());
  const long before = RssKiB(o.pid);
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), RssKiB(o.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Stops the sampler on every way out of this function.
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      thread.join();
    }
  } join{sampling, sampler};

  std::vector<std::uint8_t> piece(1 << 20);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 7);
  const auto t0 = Clock::now();
  client->BeginFrame(2, true, static_cast<std::uint64_t>(o.bytes));
  for (long long left = o.bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(left, piece.size()));
    client->WritePayload(piece.data(), n);
    left -= static_cast<long long>(n);
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  client->SendText(R"({"id":"u","type":"ping","data":"{}"})");
  for (;;) {
    const std::optional<std::string> message = client->ReadMessage();
    if (!message) throw std::runtime_error("the server closed during the upload");
    if (message->find("\"id\":\"u\"") != std::string::npos) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "{\"mode\":\"upload\",\"bytes\":%lld,\"seconds\":%.3f,\"send_seconds\":%.3f,\"mb_per_s\":%.1f,"
      "\"rss_before_kib\":%ld,\"rss_peak_kib\":%ld,\"rss_growth_mib\":%.1f}\n",
      o.bytes, seconds, sendSeconds, double(o.bytes) / seconds / 1e6, before, peak.load(),
      double(peak.load() - before) / 1024.0);
}

void Ping(const Options& o) {
  SharedContext shared;
  auto client = OpenOne(o, shared.ctx.get());
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(o.count));
  const auto start = Clock::now();
  for (long long i = 0; i < o.count; ++i) {
    const std::string id = "\"id\":\"p" + std::to_string(i) + "\"";
    const auto t0 = Clock::now();
    client->SendText("{" + id + ",\"type\":\"ping\",\"data\":\"{}\"}");
    for (;;) {
      const std::optional<std::string> message = client->ReadMessage();
      if (!message) throw std::runtime_error("the server closed during the round trips");
      if (message->find(id) != std::string::npos) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * double(micros.size() - 1))]; };
  std::printf(
      "{\"mode\":\"ping\",\"count\":%lld,\"median_us\":%.0f,\"p90_us\":%.0f,\"p99_us\":%.0f,"
      "\"per_second\":%.0f}\n",
      o.count, at(0.5), at(0.9), at(0.99), double(o.count) / total);
  // Requests may end with further messages (the end marker): read what is left before closing.
  while (!client->Silent(100) && client->ReadMessage()) {
  }
}

const std::map<std::string, std::function<void(const Options&)>> kModes = {
    {"idle", Idle}, {"upload", Upload}, {"ping", Ping}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !kModes.count(argv[1])) {
    std::cerr << "usage: velm_load idle|upload|ping --port P [--pid PID] [--connections N] [--threads T]"
                 " [--bytes B] [--count N] [--origin O]\n";
    return 2;
  }
  Options o;
  try {
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string key = argv[i], value = argv[i + 1];
      if (key == "--port")
        o.port = static_cast<std::uint16_t>(std::stoi(value));
      else if (key == "--pid")
        o.pid = std::stoi(value);
      else if (key == "--origin")
        o.origin = value;
      else if (key == "--connections")
        o.connections = std::stoll(value);
      else if (key == "--threads")
        o.threads = std::stoi(value);
      else if (key == "--bytes")
        o.bytes = std::stoll(value);
      else if (key == "--count")
        o.count = std::stoll(value);
      else if (key == "--timeout-ms")
        o.timeoutMs = std::stoi(value);
      else
        throw std::invalid_argument("unknown option " + key);
    }
    if (o.port == 0) throw std::invalid_argument("--port is required");
    if (o.timeoutMs <= 0) o.timeoutMs = std::string(argv[1]) == "upload" ? 600000 : 30000;
    if ((std::string(argv[1]) != "ping") && o.pid == 0) throw std::invalid_argument("--pid is required");
    kModes.at(argv[1])(o);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velm_load: " << e.what() << "\n";
    return 1;
  }
}
