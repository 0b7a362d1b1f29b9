#include "devices/DeviceIo.h"

#include <exception>

#include "runtime/EventLog.h"

namespace velm {

TDeviceIo::TDeviceIo(TDeviceSettings settings)
    : settings_(settings), work_(boost::asio::make_work_guard(context_)), thread_([this] {
        // A handler that throws must not take the agent down: log it and keep serving the other sessions.
        for (;;) {
          try {
            context_.run();
            return;
          } catch (const std::exception& e) {
            logger().Error(std::string("Device I/O: ") + e.what());
          }
        }
      }) {}

std::shared_ptr<void> TDeviceIo::AcquireSession() {
  if (sessions_.fetch_add(1) >= settings_.MaxSessions) {
    --sessions_;
    return nullptr;
  }
  return std::shared_ptr<void>(this, [this](void*) { --sessions_; });
}

TDeviceIo::~TDeviceIo() {
  work_.reset();
  context_.stop();
  // The last owner may be a session released on the device thread itself: that thread cannot join itself,
  // and it ends by itself once the handler that released us returns.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else if (thread_.joinable())
    thread_.join();
}

}  // namespace velm
