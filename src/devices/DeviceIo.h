// The I/O context of the device sessions (serial ports, TCP hosts): one thread of its own, owned by the
// application and shared with every dispatcher through the services set. It is apart from the web server's
// I/O thread so that a port session never competes with page traffic and the server floor stays unaware of
// devices; one thread is plenty, since every device operation on it is asynchronous (no call here blocks).
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace velm {

// Limits of the device sessions. The application keeps the defaults; tests shorten the open time-out.
struct TDeviceSettings {
  // How long a serial session keeps trying to open its port before it gives up.
  std::chrono::milliseconds SerialOpenLimit{std::chrono::seconds(180)};
  // The pause between two open attempts (a busy port is not hammered).
  std::chrono::milliseconds SerialRetryPause{200};
  // Serial and TCP sessions open at once in the whole agent (each holds a descriptor and buffers).
  int MaxSessions = 256;
};

class TDeviceIo {
 public:
  // Starts the thread at once.
  explicit TDeviceIo(TDeviceSettings settings = {});
  // Stops the context and joins the thread; operations still pending are dropped with their objects.
  ~TDeviceIo();
  TDeviceIo(const TDeviceIo&) = delete;
  TDeviceIo& operator=(const TDeviceIo&) = delete;

  boost::asio::io_context& Context() { return runner_->context; }
  // A place for one session, held as long as the session lives; null when MaxSessions are open. Any thread.
  // The place must not outlive this object.
  std::shared_ptr<void> AcquireSession();
  const TDeviceSettings& Settings() const { return settings_; }

 private:
  // The context and its thread. The thread holds the runner too: when the last owner of TDeviceIo lets go
  // on the device thread itself (a session released by its own handler), the context cannot be destroyed
  // under the running loop, so the thread is detached and frees the runner once its loop has returned.
  struct Runner {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    // The device I/O thread: runs context until the owner stops it. Every session object (port, socket,
    // timers, buffers) is touched only on this thread.
    std::thread thread;
  };

  const TDeviceSettings settings_;
  std::atomic<int> sessions_{0};
  std::shared_ptr<Runner> runner_;
};

}  // namespace velm
