/*
 * Polls for the default printer and calls back when an answer differs from the last one known.
 * Start reads the first value and hands it to Run, which alone updates it. The destructor sets the
 * stop flag, then wakes and joins the thread.
 */
#include "printers/DefaultPrinterWatcher.h"

#include <chrono>

#include "printing/PrintServer.h"

namespace velm {

namespace {
constexpr std::chrono::milliseconds kAskEvery{1000};

// The default printer, or nothing when the server cannot say now (a server that is down changes no default).
std::optional<std::string> AskDefault() {
  try {
    return ThePrintServer().DefaultPrinterName();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

TDefaultPrinterWatcher::TDefaultPrinterWatcher(std::function<void(const std::string&)> onChanged)
    : onChanged_(std::move(onChanged)) {}

TDefaultPrinterWatcher::~TDefaultPrinterWatcher() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TDefaultPrinterWatcher::Start() {
  // Asked before locking, so Running never waits for the server. A failed question starts from "",
  // and a name found later then counts as a change.
  std::string first = AskDefault().value_or(std::string());
  std::lock_guard<std::mutex> hold(lock_);
  if (thread_.joinable()) return;
  running_ = true;
  thread_ = std::thread([this, first = std::move(first)] { Run(first); });
}

bool TDefaultPrinterWatcher::Running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

void TDefaultPrinterWatcher::Run(std::string last) {
  std::unique_lock<std::mutex> hold(lock_);
  while (!wake_.wait_for(hold, kAskEvery, [&] { return stopping_; })) {
    // Released while asking and calling back, so onChanged_ may call Running without a deadlock.
    hold.unlock();
    if (const auto now = AskDefault(); now && *now != last) {
      last = *now;
      onChanged_(last);
    }
    hold.lock();
  }
  running_ = false;
}

}  // namespace velm
