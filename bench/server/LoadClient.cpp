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
//   velm_load pingpair --port P --port2 Q [--count 5000] [--warmup 200] [--origin O]
//       One connection to each of two servers, round trips alternating between them (P then Q, then Q
//       then P, ...), so that whatever the machine does meanwhile falls on both alike: the ping figures of
//       each, as "first" (P) and "second" (Q).
//   velm_load jobpair  --port P --pid PID --port2 Q --pid2 PID2 [--count 10] [--bytes B] [--chunk-bytes C]
//       --count jobs as in job mode to each of two servers, alternating (P then Q, then Q then P, ...): the
//       median MB/s and send time of each, and its largest VmRSS growth, as "first" (P) and "second" (Q).
//   velm_load parallel --port P [--pid PID] [--connections 100] [--seconds 5] [--origin O]
//       That many connections at once, each starting its next round trip when the previous one ended;
//       after half a second with all of them busy, completed round trips per second over --seconds, the
//       median and 99th percentile of those round trips, and how many connections failed. With --pid, the
//       server's CPU use over the measured time (percent of one core) and its VmRSS at the end.
//   velm_load job      --port P --pid PID [--bytes 33554432] [--chunk-bytes 1048576] [--origin O]
//       A raw print job to a network printer on loopback: a sink on 127.0.0.1 (a port of the system's
//       choice, which the server's allow list must admit: "127.0.0.1:*") takes the printer's data. The job
//       message (--bytes of raw data) is sent as one binary message in --chunk-bytes fragments; timed from
//       its first byte until the job's end marker, and fails unless the job ended without an error and
//       the sink received every byte unchanged. MB/s end to end, and the server's peak VmRSS growth.
//   (every mode: [--timeout-ms T] for any single read or write; 30 s, 600 s for upload)
//
// Adding a mode: write a function taking Options that prints one JSON object, and add it to kModes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/WsTestClient.h"

namespace {

using velm::test::WsTestClient;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::uint16_t port = 0;
  std::uint16_t port2 = 0;  // pingpair's and jobpair's second server
  int pid2 = 0;             // and jobpair's second server's process
  int pid = 0;
  std::string origin = "http://localhost:8000";
  long long connections = 0;  // 0: 10000 for idle, 100 for parallel
  int threads = 4;
  long long bytes = 0;  // 0: 1 GiB for upload, 32 MiB for job
  long long chunkBytes = 1 << 20;
  long long count = 0;  // 0: 5000 round trips, 10 jobs for jobpair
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

// utime + stime of PID in seconds.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields counted from its closing one.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid));
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Samples a process's VmRSS every 10 ms from construction to destruction; Peak() is the largest seen.
class RssSampler {
 public:
  explicit RssSampler(int pid) : pid_(pid), peak_(RssKiB(pid)), thread_([this] { Run(); }) {}
  ~RssSampler() {
    running_ = false;
    thread_.join();
  }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  long Peak() const { return peak_; }

 private:
  void Run() {
    while (running_) {
      try {
        peak_ = std::max(peak_.load(), RssKiB(pid_));
      } catch (const std::exception&) {
        return;  // the process is gone; the run itself will say so
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const int pid_;
  std::atomic<long> peak_;
  std::atomic<bool> running_{true};
  std::thread thread_;  // the sampling loop; reads /proc only, writes peak_
};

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
  const RssSampler sampler(o.pid);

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
      o.bytes, seconds, sendSeconds, double(o.bytes) / seconds / 1e6, before, sampler.Peak(),
      double(sampler.Peak() - before) / 1024.0);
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

void PingPair(const Options& o) {
  if (o.port2 == 0) throw std::invalid_argument("--port2 is required");
  SharedContext shared;
  Options second = o;
  second.port = o.port2;
  std::unique_ptr<WsTestClient> clients[2] = {OpenOne(o, shared.ctx.get()),
                                              OpenOne(second, shared.ctx.get())};
  for (long long i = 0; i < o.warmup; ++i)
    for (auto& client : clients) RoundTrip(*client, "w" + std::to_string(i));
  std::vector<double> micros[2];
  for (auto& m : micros) m.reserve(static_cast<std::size_t>(o.count));
  for (long long i = 0; i < o.count; ++i)
    for (int k = 0; k < 2; ++k) {
      const int which = (i % 2 == 0) ? k : 1 - k;
      const auto t0 = Clock::now();
      RoundTrip(*clients[which], "p" + std::to_string(i));
      micros[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  std::printf("{\"mode\":\"pingpair\",\"count\":%lld", o.count);
  const char* names[2] = {"first", "second"};
  for (int k = 0; k < 2; ++k)
    std::printf(",\"%s\":{\"median_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f}", names[k],
                Percentile(micros[k], 0.5), Percentile(micros[k], 0.9), Percentile(micros[k], 0.99));
  std::printf("}\n");
}

void Parallel(const Options& o) {
  SharedContext shared;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (long long i = 0; i < o.connections; ++i) clients.push_back(OpenOne(o, shared.ctx.get()));
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long long> done{0};
  std::atomic<int> failures{0};
  // The round trips completed while measuring, per connection: each written by its own thread only, read
  // after all of them were joined.
  std::vector<std::vector<double>> micros(clients.size());
  // One thread per connection, each owning clients[c]: a blocking client cannot wait on several sockets.
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients.size(); ++c)
    threads.emplace_back([&, c] {
      try {
        for (long long n = 0; !stop; ++n) {
          const auto t0 = Clock::now();
          RoundTrip(*clients[c], std::to_string(c) + "-" + std::to_string(n));
          // A round trip counts when it ended inside the measured time (it may have begun in the warm-up).
          if (measuring && !stop) {
            ++done;
            micros[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
        }
      } catch (const std::exception& e) {
        if (failures++ == 0) std::cerr << "velm_load: connection " << c << ": " << e.what() << "\n";
      }
    });
  // A short warm-up with every connection busy, then the measured time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpuBefore = o.pid ? CpuSeconds(o.pid) : 0;
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuPercent = o.pid ? 100 * (CpuSeconds(o.pid) - cpuBefore) / elapsed : -1;
  const long rss = o.pid ? RssKiB(o.pid) : -1;
  const long long completed = done;
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& m : micros) all.insert(all.end(), m.begin(), m.end());
  if (all.empty()) throw std::runtime_error("no round trip ended in the measured time");
  std::printf(
      "{\"mode\":\"parallel\",\"connections\":%lld,\"seconds\":%.2f,\"requests\":%lld,"
      "\"requests_per_s\":%.0f,\"median_us\":%.1f,\"p99_us\":%.1f,\"failures\":%d,\"cpu_percent\":%.1f,"
      "\"rss_kib\":%ld}\n",
      o.connections, elapsed, completed, double(completed) / elapsed, Percentile(all, 0.5),
      Percentile(all, 0.99), failures.load(), cpuPercent, rss);
}

// The printer end of a job: a listener on 127.0.0.1 that takes one connection and reads it to its end,
// counting the bytes and checking them against the job's data as they arrive.
class LoopbackSink {
 public:
  explicit LoopbackSink(const std::string& expected) : expected_(expected) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackSink() {
    // Wakes an accept that never got its connection.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;

  int Port() const { return port_; }
  // Waits (up to timeoutMs) for the connection's end; then the bytes received and whether they matched.
  bool Wait(int timeoutMs) {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended_; });
  }
  long long Received() const { return received_; }
  bool Matched() const { return matched_ && received_ == static_cast<long long>(expected_.size()); }
  Clock::time_point EndedAt() const { return endedAt_; }

 private:
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto at = static_cast<std::size_t>(received_.load());
        const auto size = static_cast<std::size_t>(n);
        if (at + size > expected_.size() || expected_.compare(at, size, buffer.data(), size) != 0)
          matched_ = false;
        received_ += n;
      }
      ::close(fd);
    }
    std::lock_guard lock(mutex_);
    endedAt_ = Clock::now();
    ended_ = true;
    ended_cv_.notify_all();
  }

  const std::string& expected_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<long long> received_{0};
  std::atomic<bool> matched_{true};
  std::mutex mutex_;  // guards ended_ and endedAt_
  std::condition_variable ended_cv_;
  bool ended_ = false;
  Clock::time_point endedAt_;
  std::thread thread_;  // Serve: the one connection, read to its end
};

std::string Int32LE(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

// Raw printer data: anything that does not begin as a ZIP archive. Not compressible, so that no layer on the
// way gains by it.
std::string JobData(long long bytes) {
  if (bytes > 0x7FFFFF00LL) throw std::invalid_argument("--bytes: a job's data section holds below 2 GiB");
  std::string data(static_cast<std::size_t>(bytes), '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  if (data.size() >= 2) data[0] = 'R', data[1] = 'W';
  return data;
}

struct JobFigures {
  double seconds = 0;         // first byte sent to the job's end marker
  double sendSeconds = 0;     // first to last byte sent
  double printedSeconds = 0;  // first byte sent to the printer's connection's end
  long rssBefore = 0, rssPeak = 0;
};

// One job of data to the server on port (process pid), its printer a sink of this process.
JobFigures RunJob(const Options& o, std::uint16_t port, int pid, const std::string& data, SSL_CTX* ctx) {
  LoopbackSink sink(data);
  const std::string id = "jobbench";
  const std::string printer = R"({"type":4,"ip":"127.0.0.1","port":)" + std::to_string(sink.Port()) + "}";
  // The client print job message: its header, the data section's length and the data, the printer
  // descriptor, two unused bytes and the 8-byte request id.
  const std::string head = std::string("cpj\x02", 4) + Int32LE(static_cast<std::uint32_t>(data.size()));
  const std::string tail = printer + std::string(2, '\0') + id;
  const std::vector<std::string_view> parts = {head, data, tail};
  const std::size_t total = head.size() + data.size() + tail.size();

  Options to = o;
  to.port = port;
  auto client = OpenOne(to, ctx);
  JobFigures f;
  f.rssBefore = RssKiB(pid);
  const RssSampler sampler(pid);
  const auto t0 = Clock::now();
  // Fragments of --chunk-bytes: the first a binary frame, the rest continuations, the last one final.
  std::string chunk;
  std::size_t sent = 0;
  for (const std::string_view part : parts)
    for (std::size_t at = 0; at < part.size();) {
      const std::size_t n = std::min(part.size() - at, static_cast<std::size_t>(o.chunkBytes) - chunk.size());
      chunk.append(part.substr(at, n));
      at += n;
      if (chunk.size() == static_cast<std::size_t>(o.chunkBytes) || sent + chunk.size() == total) {
        client->SendFrame(sent == 0 ? 2 : 0, chunk, sent + chunk.size() == total);
        sent += chunk.size();
        chunk.clear();
      }
    }
  f.sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string end = R"({"id":")" + id + R"(","type":"message","last":true})";
  std::string error;
  for (;;) {
    const std::optional<std::string> message = client->ReadMessage();
    if (!message) throw std::runtime_error("the server closed before the job's end");
    if (*message == end) break;
    if (message->find(R"("type":"error")") != std::string::npos) error = *message;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!error.empty()) throw std::runtime_error("the job failed: " + error);
  if (!sink.Wait(o.timeoutMs)) throw std::runtime_error("the printer's connection never ended");
  if (!sink.Matched())
    throw std::runtime_error("the printer received " + std::to_string(sink.Received()) + " bytes, not the " +
                             std::to_string(data.size()) + " sent");
  f.printedSeconds = std::chrono::duration<double>(sink.EndedAt() - t0).count();
  f.rssPeak = sampler.Peak();
  return f;
}

void Job(const Options& o) {
  const std::string data = JobData(o.bytes);
  SharedContext shared;
  const JobFigures f = RunJob(o, o.port, o.pid, data, shared.ctx.get());
  std::printf(
      "{\"mode\":\"job\",\"bytes\":%lld,\"chunk_bytes\":%lld,\"seconds\":%.3f,\"send_seconds\":%.3f,"
      "\"printed_seconds\":%.3f,\"mb_per_s\":%.1f,\"rss_before_kib\":%ld,\"rss_peak_kib\":%ld,"
      "\"rss_growth_mib\":%.1f}\n",
      o.bytes, o.chunkBytes, f.seconds, f.sendSeconds, f.printedSeconds, double(o.bytes) / f.seconds / 1e6,
      f.rssBefore, f.rssPeak, double(f.rssPeak - f.rssBefore) / 1024.0);
}

void JobPair(const Options& o) {
  if (o.port2 == 0 || o.pid2 == 0) throw std::invalid_argument("--port2 and --pid2 are required");
  const std::string data = JobData(o.bytes);
  SharedContext shared;
  const std::uint16_t ports[2] = {o.port, o.port2};
  const int pids[2] = {o.pid, o.pid2};
  std::vector<double> rates[2], sends[2];
  double growth[2] = {0, 0};
  for (long long i = 0; i < o.count; ++i)
    for (int k = 0; k < 2; ++k) {
      const int which = (i % 2 == 0) ? k : 1 - k;
      const JobFigures f = RunJob(o, ports[which], pids[which], data, shared.ctx.get());
      rates[which].push_back(double(o.bytes) / f.seconds / 1e6);
      sends[which].push_back(f.sendSeconds);
      growth[which] = std::max(growth[which], double(f.rssPeak - f.rssBefore) / 1024.0);
    }
  std::printf("{\"mode\":\"jobpair\",\"bytes\":%lld,\"chunk_bytes\":%lld,\"count\":%lld", o.bytes,
              o.chunkBytes, o.count);
  const char* names[2] = {"first", "second"};
  for (int k = 0; k < 2; ++k)
    std::printf(",\"%s\":{\"mb_per_s\":%.1f,\"send_seconds\":%.3f,\"rss_growth_mib\":%.1f}", names[k],
                Percentile(rates[k], 0.5), Percentile(sends[k], 0.5), growth[k]);
  std::printf("}\n");
}

const std::map<std::string, void (*)(const Options&)> kModes = {
    {"idle", Idle},         {"upload", Upload}, {"ping", Ping},      {"pingpair", PingPair},
    {"parallel", Parallel}, {"job", Job},       {"jobpair", JobPair}};

Options Parse(int argc, char** argv) {
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 == argc) throw std::invalid_argument(key + " needs a value");
    const std::string value = argv[i + 1];
    if (key == "--port")
      o.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "--port2")
      o.port2 = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "--pid2")
      o.pid2 = std::stoi(value);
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
    else if (key == "--chunk-bytes")
      o.chunkBytes = std::stoll(value);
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
  if ((o.mode == "idle" || o.mode == "upload" || o.mode == "job") && o.pid == 0)
    throw std::invalid_argument("--pid is required");
  if (o.connections == 0) o.connections = o.mode == "idle" ? 10000 : 100;
  if (o.count == 0) o.count = o.mode == "jobpair" ? 10 : 5000;
  if (o.bytes == 0) o.bytes = o.mode == "job" || o.mode == "jobpair" ? 32LL << 20 : 1LL << 30;
  if (o.timeoutMs <= 0)
    o.timeoutMs = o.mode == "upload" || o.mode == "job" || o.mode == "jobpair" ? 600000 : 30000;
  if (o.connections < 1 || o.threads < 1 || o.bytes < 0 || o.chunkBytes < 1 || o.count < 1 || o.warmup < 0 ||
      !(o.seconds > 0))
    throw std::invalid_argument(
        "--connections, --threads, --chunk-bytes, --count and --seconds must be positive, --bytes and "
        "--warmup not negative");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !kModes.count(argv[1])) {
    std::cerr
        << "usage: velm_load idle|upload|ping|pingpair|parallel|job --port P [--port2 Q] [--pid PID] [--pid2 "
           "PID] [--connections N]"
           " [--threads T] [--bytes B] [--chunk-bytes B] [--count N] [--warmup N] [--seconds S] [--origin O]"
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
