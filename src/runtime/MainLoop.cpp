/*
 * Passes one role, marked by busy_, between the loop's own thread and threads that run work in
 * place. A posted item blocks in Acquire until the role is free. Enter and Leave bracket the work,
 * and Leave wakes the waiting item.
 */
#include "runtime/MainLoop.h"

#include <exception>
#include <string>
#include <utility>

#include "runtime/EventLog.h"

namespace velm {

namespace {
// The loop whose role the calling thread holds now.
thread_local const MainLoop* tCurrent = nullptr;
}  // namespace

MainLoop::MainLoop() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

MainLoop::~MainLoop() { Stop(); }

bool MainLoop::Acquire() {
  std::unique_lock lock(roleLock_);
  roleFree_.wait(lock, [this] { return !busy_ || stopped_; });
  // Leaving the waiting count and setting busy_ happen under one lock, so no TryRunHere can slip
  // in between.
  --waiting_;
  if (stopped_) return false;
  busy_ = true;
  return true;
}

bool MainLoop::IsCurrentThread() const { return tCurrent == this; }

const MainLoop* MainLoop::Enter() { return std::exchange(tCurrent, this); }

void MainLoop::Leave(const MainLoop* outer) {
  tCurrent = outer;
  {
    std::lock_guard lock(roleLock_);
    busy_ = false;
    // Nobody waits unless a posted item is queued behind the work that just ended.
    if (waiting_ == 0) return;
  }
  roleFree_.notify_one();
}

void MainLoop::ReportEscaped() {
  try {
    throw;
  } catch (const std::exception& e) {
    logger().Error(std::string("Main loop: ") + e.what());
  } catch (...) {
    logger().Error("Main loop: unexpected failure");
  }
}

void MainLoop::Stop() {
  {
    std::lock_guard lock(roleLock_);
    stopped_ = true;
  }
  roleFree_.notify_all();
  work_.reset();
  context_.stop();
  // Work on the loop's own thread may call Stop; joining there would wait for itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace velm
