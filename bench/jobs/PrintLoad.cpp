// velm_print_load: sends client print jobs to a running agent over wss, as pages would, and times them.
// It speaks only the wire protocol, so the same client measures any build of the agent side by side
// (bench/jobs/run-print-bench starts them). Each mode prints one JSON line.
//
// A message file is a whole binary print job message without its trailer (header "cpj" 0x02, DataLength,
// data, printer descriptor); the client appends the two unused bytes and a fresh 8-byte id. Page i of a
// mode's pages has the origin http://localhost:<8001 + i>; a single page uses --origin.
//
//   velm_print_load job --port P --message FILE [--origin O]
//       One job: from its last byte sent to "ClientPrintJob done" (seconds).
//   velm_print_load beside --port P --message FILE --long FILE [--delay-ms 300]
//       Page A (http://localhost:8001) sends the --long job; once A has heard "Parsing OK" and --delay-ms
//       have passed, page B (http://localhost:8002) sends the --message job and is timed as in "job".
//       Reports whether A was still printing when B ended (otherwise B was not measured beside A).
//   velm_print_load fleet --port P --message FILE [--message FILE ...] [--pages 20] [--jobs 5]
//       That many pages at once, each sending its jobs back to back (job j of page i is the message
//       (i * jobs + j) modulo the number of messages, so one message per queue spreads the jobs over the
//       queues). From the first byte sent to the last job handed to the print server (a job counts as
//       handed over at the first status report of its print server job, which the agent's job watcher
//       makes within one 100 ms poll), and to the last "ClientPrintJob done".
//   (every mode: [--timeout-ms T] for any single read or write, default 600 s)
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/WsTestClient.h"

namespace {

using velm::test::WsTestClient;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Options {
  std::string mode;
  std::uint16_t port = 0;
  std::string origin = "http://localhost:8000";
  std::vector<std::string> messages;
  std::string longMessage;
  int delayMs = 300;
  int pages = 20;
  int jobs = 5;
  int timeoutMs = 600000;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string PageOrigin(int page) { return "http://localhost:" + std::to_string(8001 + page); }

std::unique_ptr<WsTestClient> OpenPage(const Options& o, const std::string& origin) {
  auto client = std::make_unique<WsTestClient>(o.port, o.timeoutMs);
  client->Handshake();
  client->Open("/", origin);
  if (!client->ReadMessage()) throw std::runtime_error("the agent closed a new connection");
  return client;
}

// Eight characters, as the binary trailer carries them: the prefix, then n in the rest.
std::string RequestId(const std::string& prefix, int n) {
  std::string digits = std::to_string(n);
  const std::size_t room = prefix.size() < 8 ? 8 - prefix.size() : 0;
  if (digits.size() < room) digits.insert(0, room - digits.size(), '0');
  return (prefix + digits).substr(0, 8);
}

void SendJob(WsTestClient& client, const std::string& message, const std::string& id) {
  std::string bytes = message;
  bytes.append(2, '\0');
  bytes += id;
  client.SendBinary(bytes);
}

// What one request heard, with the times (since t0) of the moments the benches care about.
struct Request {
  std::string id;
  std::optional<double> parsed;  // "Parsing OK. Starting printing"
  std::optional<double> handed;  // the first status report of a print server job
  std::optional<double> ended;   // the end marker
  std::string result;            // "ClientPrintJob done", or the error text
};

// Reads one message of client and files it under its request; false when the connection ended.
bool ReadOne(WsTestClient& client, std::map<std::string, Request>& requests, Clock::time_point t0) {
  const std::optional<std::string> text = client.ReadMessage();
  if (!text) return false;
  const double at = std::chrono::duration<double>(Clock::now() - t0).count();
  const json message = json::parse(*text, nullptr, false);
  if (!message.is_object() || !message.contains("id")) return true;
  const auto found = requests.find(message["id"].is_string() ? message["id"].get<std::string>() : "");
  if (found == requests.end()) return true;
  Request& request = found->second;
  if (message.value("type", "") == "error") {
    if (request.result.empty()) request.result = message.value("data", json()).dump();
    return true;
  }
  if (message.value("last", false)) {
    request.ended = at;
    return true;
  }
  const json data = message.value("data", json());
  if (!data.is_object()) return true;
  if (data.contains("result") && data["result"].is_string()) {
    const std::string result = data["result"];
    if (result.rfind("Parsing OK", 0) == 0)
      request.parsed = at;
    else
      request.result = result;
  } else if (data.contains("state") && data.value("id", json()).is_number() && data["id"].get<long long>() > 0) {
    if (!request.handed) request.handed = at;
  }
  return true;
}

void ReadUntilEnded(WsTestClient& client, std::map<std::string, Request>& requests, Clock::time_point t0) {
  auto open = [&] {
    return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return !r.second.ended; });
  };
  while (open())
    if (!ReadOne(client, requests, t0)) throw std::runtime_error("the agent closed the connection");
}

void RequireDone(const Request& request) {
  if (request.result != "ClientPrintJob done")
    throw std::runtime_error("job " + request.id + " did not print: " + request.result);
}

void Job(const Options& o) {
  const std::string message = ReadFile(o.messages.at(0));
  auto page = OpenPage(o, o.origin);
  std::map<std::string, Request> requests;
  const std::string id = RequestId("job", static_cast<int>(::getpid() % 100000));
  requests[id].id = id;
  SendJob(*page, message, id);
  const auto sent = Clock::now();
  ReadUntilEnded(*page, requests, sent);
  RequireDone(requests[id]);
  std::printf("{\"mode\":\"job\",\"seconds\":%.4f}\n", *requests[id].ended);
}

void Beside(const Options& o) {
  const std::string longMessage = ReadFile(o.longMessage);
  const std::string message = ReadFile(o.messages.at(0));
  auto pageA = OpenPage(o, PageOrigin(0));
  auto pageB = OpenPage(o, PageOrigin(1));
  const auto t0 = Clock::now();
  std::map<std::string, Request> a, b;
  const std::string idA = RequestId("longa", static_cast<int>(::getpid() % 1000));
  const std::string idB = RequestId("shortb", static_cast<int>(::getpid() % 100));
  a[idA].id = idA;
  b[idB].id = idB;
  SendJob(*pageA, longMessage, idA);
  while (!a[idA].parsed && !a[idA].ended)
    if (!ReadOne(*pageA, a, t0)) throw std::runtime_error("the agent closed page A's connection");
  // Page A's replies are read as they come, so that A's end is known to the moment.
  std::string failureA;
  std::thread readerA([&] {
    try {
      ReadUntilEnded(*pageA, a, t0);
    } catch (const std::exception& e) {
      failureA = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
  SendJob(*pageB, message, idB);
  const auto sent = Clock::now();
  const double sentAt = std::chrono::duration<double>(sent - t0).count();
  try {
    ReadUntilEnded(*pageB, b, sent);
  } catch (...) {
    readerA.join();
    throw;
  }
  readerA.join();
  if (!failureA.empty()) throw std::runtime_error(failureA);
  RequireDone(b[idB]);
  RequireDone(a[idA]);
  const double seconds = *b[idB].ended;
  std::printf("{\"mode\":\"beside\",\"seconds\":%.4f,\"long_seconds\":%.4f,\"long_still_printing\":%s}\n",
              seconds, *a[idA].ended, *a[idA].ended > sentAt + seconds ? "true" : "false");
}

void Fleet(const Options& o) {
  std::vector<std::string> messages;
  for (const std::string& path : o.messages) messages.push_back(ReadFile(path));
  std::vector<std::unique_ptr<WsTestClient>> pages;
  for (int i = 0; i < o.pages; ++i) pages.push_back(OpenPage(o, PageOrigin(i)));
  std::vector<std::map<std::string, Request>> requests(static_cast<std::size_t>(o.pages));
  std::barrier start(o.pages + 1);
  Clock::time_point t0;
  std::mutex failureMutex;  // guards failure
  std::string failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.pages; ++i)
    threads.emplace_back([&, i] {
      auto& mine = requests[static_cast<std::size_t>(i)];
      try {
        std::vector<std::string> ids;
        for (int j = 0; j < o.jobs; ++j) {
          ids.push_back(RequestId("p" + std::to_string(i) + "j", j));
          mine[ids.back()].id = ids.back();
        }
        start.arrive_and_wait();
        for (int j = 0; j < o.jobs; ++j)
          SendJob(*pages[static_cast<std::size_t>(i)],
                  messages[static_cast<std::size_t>(i * o.jobs + j) % messages.size()], ids[static_cast<std::size_t>(j)]);
        ReadUntilEnded(*pages[static_cast<std::size_t>(i)], mine, t0);
        for (const auto& [id, request] : mine) RequireDone(request);
      } catch (const std::exception& e) {
        std::lock_guard lock(failureMutex);
        failure = e.what();
      }
    });
  t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  double handedLast = 0, endedLast = 0;
  int unwatched = 0;
  for (const auto& page : requests)
    for (const auto& [id, request] : page) {
      if (!request.handed) ++unwatched;
      handedLast = std::max(handedLast, request.handed.value_or(0));
      endedLast = std::max(endedLast, request.ended.value_or(0));
    }
  if (unwatched) throw std::runtime_error(std::to_string(unwatched) + " jobs had no print server job reported");
  std::printf("{\"mode\":\"fleet\",\"jobs\":%d,\"handed_seconds\":%.4f,\"done_seconds\":%.4f}\n", o.pages * o.jobs,
              handedLast, endedLast);
}

Options Parse(int argc, char** argv) {
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value of " + key);
    const std::string value = argv[i + 1];
    if (key == "--port")
      o.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (key == "--origin")
      o.origin = value;
    else if (key == "--message")
      o.messages.push_back(value);
    else if (key == "--long")
      o.longMessage = value;
    else if (key == "--delay-ms")
      o.delayMs = std::stoi(value);
    else if (key == "--pages")
      o.pages = std::stoi(value);
    else if (key == "--jobs")
      o.jobs = std::stoi(value);
    else if (key == "--timeout-ms")
      o.timeoutMs = std::stoi(value);
    else
      throw std::invalid_argument("unknown option " + key);
  }
  if (o.port == 0) throw std::invalid_argument("--port is required");
  if (o.messages.empty()) throw std::invalid_argument("--message is required");
  if (o.mode == "beside" && o.longMessage.empty()) throw std::invalid_argument("beside needs --long");
  if (o.pages < 1 || o.pages > 1000 || o.jobs < 1 || o.jobs > 100 || o.delayMs < 0 || o.timeoutMs < 1)
    throw std::invalid_argument("--pages 1-1000, --jobs 1-100, --delay-ms and --timeout-ms not negative");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, void (*)(const Options&)> modes = {{"job", Job}, {"beside", Beside}, {"fleet", Fleet}};
  if (argc < 2 || !modes.count(argv[1])) {
    std::cerr << "usage: velm_print_load job|beside|fleet --port P --message FILE [--message FILE ...]"
                 " [--origin O] [--long FILE] [--delay-ms MS] [--pages N] [--jobs N] [--timeout-ms T]\n";
    return 2;
  }
  try {
    const Options o = Parse(argc, argv);
    modes.at(o.mode)(o);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "velm_print_load: " << e.what() << "\n";
    return 1;
  }
}
