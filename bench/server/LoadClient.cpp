// velm_load: a load client for any TLS WebSocket server on this machine (the agent, or the reference
// server bench/server/ws-reference.js beside it). Each mode prints one JSON line of figures;
// bench/server/run-server-bench and bench/protocol/run-ping-bench run the modes in interleaved rounds
// against both servers.
//
// A request's round trip is {"id":"<id>","type":"ping","data":"{}"} sent, then every message read up to
// the request's end marker {"id":"<id>","type":"message","last":true}.
//
//   velm_load idle     --port P --pid PID [--connections 10000] [--threads 4] [--origin O]
//       Opens that many WebSocket connections, reads each one's first message (the greeting), then reports
//       the server's resident memory (VmRSS of PID) before and with all connections open.
//   velm_load upload   --port P --pid PID [--bytes 1073741824] [--origin O]
//       Sends one binary message of that size in one frame, then a ping request; the time until that
//       request's end marker gives the end-to-end rate. The server's memory is sampled every 10 ms.
//   velm_load ping     --port P [--count 5000] [--warmup 200] [--origin O]
//       One connection, one round trip at a time (after --warmup untimed ones): the median, 90th and
//       99th percentile in microseconds, and round trips per second.
//   velm_load parallel --port P [--connections 100] [--seconds 5] [--origin O]
//       That many connections at once, each starting its next round trip when the previous one ended;
//       after half a second with all of them busy, completed round trips per second over --seconds,
//       and how many connections failed.
//   (every mode: [--timeout-ms T] for any single read or write; 30 s, 600 s for upload)
//
// Adding a mode: write a function taking Options that prints one JSON object, and add it to kModes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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
  std::string mode;
  std::uint16_t port = 0;
  int pid = 0;
  std::string origin = "http://localhost:8000";
  long long connections = 0;  // 0: 10000 for idle, 100 for parallel
  int threads = 4;
  long long bytes = 1LL << 30;
  long long count = 5000;
  long long warmup = 200;
  double seconds = 5;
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

// One TLS context for every connection of a run: thousands of connections then cost one context, not one
// each.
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

// Reads every message up to the end marker of request id.
void AwaitEnd(WsTestClient& client, const std::string& id) {
  const std::string end = R"({"id":")" + id + R"(","type":"message","last":true})";
  for (;;) {
    const std::optional<std::string> message = client.ReadMessage();
    if (!message) throw std::runtime_error("the server closed before the end of request " + id);
    if (*message == end) return;
  }
}

void RoundTrip(WsTestClient& client, const std::string& id) {
  client.SendText(R"({"id":")" + id + R"(","type":"ping","data":"{}"})");
  AwaitEnd(client, id);
}

// v must not be empty; sorts it.
double Percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Idle(const Options& o) {
  SharedContext shared;
  const long before = RssKiB(o.pid);
  std::vector<std::unique_ptr<WsTestClient>> clients(static_cast<std::size_t>(o.connections));
  std::atomic<long long> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failureMutex;  // guards failure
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
  // Whatever the server says about the binary message itself is read past.
  RoundTrip(*client, "u");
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
  for (long long i = 0; i < o.warmup; ++i) RoundTrip(*client, "w" + std::to_string(i));
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(o.count));
  const auto start = Clock::now();
  for (long long i = 0; i < o.count; ++i) {
    const auto t0 = Clock::now();
    RoundTrip(*client, "p" + std::to_string(i));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "{\"mode\":\"ping\",\"count\":%lld,\"median_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,"
      "\"per_second\":%.0f}\n",
      o.count, Percentile(micros, 0.5), Percentile(micros, 0.9), Percentile(micros, 0.99),
      double(o.count) / total);
}

void Parallel(const Options& o) {
  SharedContext shared;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (long long i = 0; i < o.connections; ++i) clients.push_back(OpenOne(o, shared.ctx.get()));
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long long> done{0};
  std::atomic<int> failures{0};
  // One thread per connection, each owning clients[c]: a blocking client cannot wait on several sockets.
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients.size(); ++c)
    threads.emplace_back([&, c] {
      try {
        for (long long n = 0; !stop; ++n) {
          RoundTrip(*clients[c], std::to_string(c) + "-" + std::to_string(n));
          if (measuring) ++done;
        }
      } catch (const std::exception& e) {
        if (failures++ == 0) std::cerr << "velm_load: connection " << c << ": " << e.what() << "\n";
      }
    });
  // A short warm-up with every connection busy, then the measured time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long before = done;
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const long long completed = done - before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (std::thread& t : threads) t.join();
  std::printf(
      "{\"mode\":\"parallel\",\"connections\":%lld,\"seconds\":%.2f,\"requests\":%lld,"
      "\"requests_per_s\":%.0f,\"failures\":%d}\n",
      o.connections, elapsed, completed, double(completed) / elapsed, failures.load());
}

const std::map<std::string, void (*)(const Options&)> kModes = {
    {"idle", Idle}, {"upload", Upload}, {"ping", Ping}, {"parallel", Parallel}};

Options Parse(int argc, char** argv) {
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 == argc) throw std::invalid_argument(key + " needs a value");
    const std::string value = argv[i + 1];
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
    else if (key == "--warmup")
      o.warmup = std::stoll(value);
    else if (key == "--seconds")
      o.seconds = std::stod(value);
    else if (key == "--timeout-ms")
      o.timeoutMs = std::stoi(value);
    else
      throw std::invalid_argument("unknown option " + key);
  }
  if (o.port == 0) throw std::invalid_argument("--port is required");
  if ((o.mode == "idle" || o.mode == "upload") && o.pid == 0)
    throw std::invalid_argument("--pid is required");
  if (o.connections == 0) o.connections = o.mode == "idle" ? 10000 : 100;
  if (o.timeoutMs <= 0) o.timeoutMs = o.mode == "upload" ? 600000 : 30000;
  if (o.connections < 1 || o.threads < 1 || o.bytes < 0 || o.count < 1 || o.warmup < 0 || !(o.seconds > 0))
    throw std::invalid_argument(
        "--connections, --threads, --count and --seconds must be positive, --bytes and --warmup not "
        "negative");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !kModes.count(argv[1])) {
    std::cerr << "usage: velm_load idle|upload|ping|parallel --port P [--pid PID] [--connections N]"
                 " [--threads T] [--bytes B] [--count N] [--warmup N] [--seconds S] [--origin O]"
                 " [--timeout-ms T]\n";
    return 2;
  }
  try {
    const Options o = Parse(argc, argv);
    kModes.at(o.mode)(o);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velm_load: " << e.what() << "\n";
    return 1;
  }
}
