#include "devices/DeviceIo.h"

#include <exception>

#include "runtime/EventLog.h"

namespace velm {

TDeviceIo::TDeviceIo(TDeviceSettings settings) : settings_(settings), runner_(std::make_shared<Runner>()) {
  runner_->thread = std::thread([runner = runner_] {
    // A handler that throws must not take the agent down: log it and keep serving the other sessions.
    for (;;) {
      try {
        runner->context.run();
        return;
      } catch (const std::exception& e) {
        logger().Error(std::string("Device I/O: ") + e.what());
      }
    }
  });
}

std::shared_ptr<void> TDeviceIo::AcquireSession() {
  if (sessions_.fetch_add(1) >= settings_.MaxSessions) {
    --sessions_;
    return nullptr;
  }
  return std::shared_ptr<void>(this, [this](void*) { --sessions_; });
}

TDeviceIo::~TDeviceIo() {
  runner_->work.reset();
  runner_->context.stop();
  // The device thread cannot join itself; detached, it frees the runner when its loop returns.
  if (runner_->thread.get_id() == std::this_thread::get_id())
    runner_->thread.detach();
  else if (runner_->thread.joinable())
    runner_->thread.join();
}

}  // namespace velm
