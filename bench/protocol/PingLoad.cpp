// velm_ping_load: ping round trips against a TLS WebSocket server on this machine (the agent, or the
// reference server beside it), timed from the request sent to the request's end marker
// {"id":...,"type":"message","last":true} received. Each mode prints one JSON line.
//
//   velm_ping_load sequence --port P [--count 5000] [--warmup 200] [--origin O]
//       One connection, one request at a time: median, 90th and 99th percentile in microseconds.
//   velm_ping_load parallel --port P [--connections 100] [--seconds 5] [--origin O]
//       That many connections at once, each sending its next request when the previous one ended:
//       completed requests per second over the measured time.
//
// Built on the tests' raw TLS WebSocket client (tests/server/WsTestClient), like the server's load client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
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
  std::string origin = "http://localhost:8000";
  long long count = 5000;
  long long warmup = 200;
  int connections = 100;
  double seconds = 5;
};

std::unique_ptr<WsTestClient> Open(const Options& o) {
  auto client = std::make_unique<WsTestClient>(o.port, 30000);
  client->Handshake();
  client->Open("/", o.origin);
  if (!client->ReadMessage()) throw std::runtime_error("no greeting");  // the connection greeting
  return client;
}

// One round trip: the request, then every message up to its end marker.
void RoundTrip(WsTestClient& client, const std::string& id) {
  client.SendText(R"({"id":")" + id + R"(","type":"ping","data":"{}"})");
  const std::string end = R"({"id":")" + id + R"(","type":"message","last":true})";
  for (;;) {
    auto message = client.ReadMessage();
    if (!message) throw std::runtime_error("connection ended during a request");
    if (*message == end) return;
  }
}

double Percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Sequence(const Options& o) {
  auto client = Open(o);
  for (long long i = 0; i < o.warmup; ++i) RoundTrip(*client, "w" + std::to_string(i));
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(o.count));
  for (long long i = 0; i < o.count; ++i) {
    const std::string id = "p" + std::to_string(i);
    const auto start = Clock::now();
    RoundTrip(*client, id);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf(R"({"mode":"sequence","count":%lld,"median_us":%.1f,"p90_us":%.1f,"p99_us":%.1f})"
              "\n",
              o.count, Percentile(us, 0.5), Percentile(us, 0.9), Percentile(us, 0.99));
}

void Parallel(const Options& o) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < o.connections; ++i) clients.push_back(Open(o));
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long long> done{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c)
    threads.emplace_back([&, c] {
      try {
        for (long long n = 0; !stop; ++n) {
          RoundTrip(*clients[c], std::to_string(c) + "-" + std::to_string(n));
          if (measuring) ++done;
        }
      } catch (const std::exception& e) {
        if (failures++ == 0) std::cerr << "connection " << c << ": " << e.what() << "\n";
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
      R"({"mode":"parallel","connections":%d,"seconds":%.2f,"requests":%lld,"requests_per_s":%.0f,"failures":%d})"
      "\n",
      o.connections, elapsed, completed, static_cast<double>(completed) / elapsed, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::invalid_argument("usage: velm_ping_load sequence|parallel --port P [options]");
    const std::string mode = argv[1];
    Options o;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string key = argv[i], value = argv[i + 1];
      if (key == "--port")
        o.port = static_cast<std::uint16_t>(std::stoi(value));
      else if (key == "--origin")
        o.origin = value;
      else if (key == "--count")
        o.count = std::stoll(value);
      else if (key == "--warmup")
        o.warmup = std::stoll(value);
      else if (key == "--connections")
        o.connections = std::stoi(value);
      else if (key == "--seconds")
        o.seconds = std::stod(value);
      else
        throw std::invalid_argument("unknown option " + key);
    }
    if (o.port == 0) throw std::invalid_argument("--port is required");
    if (mode == "sequence")
      Sequence(o);
    else if (mode == "parallel")
      Parallel(o);
    else
      throw std::invalid_argument("unknown mode " + mode);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velm_ping_load: " << e.what() << "\n";
    return 1;
  }
}
