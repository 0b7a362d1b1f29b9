#include "devices/sane/SaneScanners.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/HarUtils.h"
#include "common/Json.h"
#include "common/WorkerProcess.h"
#include "devices/sane/ScanWire.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace scanwire;
using Clock = std::chrono::steady_clock;

constexpr const char* kWorkerName = "velm-scanner";
constexpr const char* kNoScanning = "Could not establish a connection with scanner. Check if TWAIN is installed";
// How long a worker may take to close its device after its last answer before it is killed.
constexpr std::chrono::seconds kCloseGrace{10};
// A scanner list that takes longer than this (a network backend that never answers) is given up.
constexpr std::chrono::seconds kListLimit{60};

// One worker process and the agent's end of its socket. Used by one thread at a time.
class TScannerWorker {
 public:
  // Throws TScanError when the worker cannot start.
  explicit TScannerWorker(const fs::path& program) {
    // Nothing else of the agent (its listening socket, a page's connection) reaches the driver's process.
    try {
      process_.emplace(program, std::vector<std::string>{kWorkerName}, std::vector<int>{});
    } catch (const std::exception& e) {
      logger().Error(std::string("Scanning is not available: ") + e.what());
      throw TScanError(std::string(kNoScanning));
    }
    fd_ = process_->Socket();
  }

  // Closing the socket is the worker's cancel; a worker that does not end within the grace is killed.
  ~TScannerWorker() {
    process_->CloseSocket();
    if (!process_->Wait(kCloseGrace)) {
      logger().Warning("The scanner worker did not end after its job; it was stopped");
      process_->Kill();
      process_->Wait(std::chrono::hours(1));
    }
  }
  TScannerWorker(const TScannerWorker&) = delete;
  TScannerWorker& operator=(const TScannerWorker&) = delete;

  void Send(std::uint8_t type, const std::string& text) {
    if (!WriteFrame(fd_, type, text)) throw Ended();
  }

  // The next frame; nothing when cancel was set first. Throws TScanError when the worker ended without
  // an answer or was silent for longer than limit.
  std::optional<TFrame> Receive(const std::atomic<bool>* cancel, std::chrono::seconds limit) {
    TFrame frame;
    const auto deadline = Clock::now() + limit;
    while (!reader_.Next(frame)) {
      if (cancel && *cancel) return std::nullopt;
      if (Clock::now() >= deadline) {
        process_->Kill();
        throw TScanError("Scanner source error: The scanner stopped responding");
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) throw Ended();
      if (ready > 0 && !reader_.Feed(fd_)) throw Ended();
    }
    return frame;
  }

 private:
  static TScanError Ended() { return TScanError("Scanner source error: The scanner driver stopped unexpectedly"); }

  std::optional<TWorkerProcess> process_;
  int fd_ = -1;
  TFrameReader reader_;
};

// A device opened in its worker: pages arrive as frames.
class TWorkerDevice : public TScanDevice {
 public:
  explicit TWorkerDevice(std::unique_ptr<TScannerWorker> worker) : worker_(std::move(worker)) {}

  bool NextPage(TEncodedScanPage& page, const std::atomic<bool>& cancel) override {
    if (done_) return false;
    for (;;) {
      std::optional<TFrame> frame = worker_->Receive(&cancel, TSaneScanners::kStallLimit);
      if (!frame) return false;
      switch (frame->Type) {
        case kProgress:
          continue;
        case kPage:
          return TakePage(std::move(*frame), page);
        case kDone:
          done_ = true;
          return false;
        case kError:
          done_ = true;
          throw TScanError(frame->Text());
        default:
          throw TScanError("Scanner source error: The scanner driver stopped unexpectedly");
      }
    }
  }

 private:
  // The encoded page as the worker sent it, without a copy: the agent does not look into the picture.
  static bool TakePage(TFrame&& frame, TEncodedScanPage& page) {
    TPageHeader header;
    if (frame.Payload.size() <= sizeof header)
      throw TScanError("Scanner source error: Data parameter out of range");
    std::memcpy(&header, frame.Payload.data(), sizeof header);
    // The worker's figure only feeds the log; a wild one is capped (at about twelve days).
    page.EncodeTime = std::chrono::microseconds(std::min<std::uint64_t>(header.EncodeMicros, 1ULL << 40));
    frame.Payload.erase(frame.Payload.begin(), frame.Payload.begin() + sizeof header);
    page.Bytes = std::move(frame.Payload);
    return true;
  }

  std::unique_ptr<TScannerWorker> worker_;
  bool done_ = false;
};

}  // namespace

TSaneScanners::TSaneScanners(fs::path worker) : worker_(std::move(worker)) {}

fs::path TSaneScanners::InstalledWorker() { return TWorkerProcess::Installed(kWorkerName); }

std::vector<std::string> TSaneScanners::ListScanners() {
  // Said once per agent: the list is asked for again and again, and the reason does not change.
  static std::atomic<bool> told{false};
  auto unavailable = [](const std::string& why) {
    if (!told.exchange(true)) logger().Error("Scanning is not available: " + why);
    return std::vector<std::string>{};
  };
  std::lock_guard guard(listLock_);
  try {
    TScannerWorker worker(worker_);
    worker.Send(kList, std::string());
    const TFrame frame = *worker.Receive(nullptr, kListLimit);
    if (frame.Type == kFailed) return unavailable(frame.Text());
    const json names = json::parse(frame.Text(), nullptr, false);
    if (frame.Type != kNames || !names.is_array()) return unavailable("the scanner worker gave no list");
    std::vector<std::string> result;
    for (const json& name : names)
      if (name.is_string()) result.push_back(name.get<std::string>());
    return result;
  } catch (const TScanError& e) {
    return unavailable(e.what());
  }
}

std::unique_ptr<TScanDevice> TSaneScanners::Open(const std::string& name, const TScanSettings& settings) {
  auto worker = std::make_unique<TScannerWorker>(worker_);
  worker->Send(kScan, ScanRequest(name, settings).dump());
  const TFrame frame = *worker->Receive(nullptr, kStallLimit);
  if (frame.Type == kUnknown) throw TUnknownScanner("The specified scanner name `" + name + "` is not valid.");
  if (frame.Type == kError) throw TScanError(frame.Text());
  if (frame.Type != kOpened) throw TScanError("Scanner source error: The scanner driver stopped unexpectedly");
  return std::make_unique<TWorkerDevice>(std::move(worker));
}

}  // namespace velm
