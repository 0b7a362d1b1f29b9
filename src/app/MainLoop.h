// The core's main loop: one thread that plays the role of the GUI thread for the core. The acceptance
// decision, the dispatch of every message of every connection and the constructors of request handlers run
// here, in arrival order per connection (a single-threaded io_context runs posted handlers in FIFO order).
// Nothing that may take long runs here.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <utility>

namespace velm {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();  // stops and joins the thread
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs fn on the main loop thread, after everything posted before it.
  template <class Fn>
  void Post(Fn&& fn) {
    boost::asio::post(context_, std::forward<Fn>(fn));
  }
  boost::asio::io_context& Context() { return context_; }
  bool IsCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Stops the loop (pending handlers are dropped) and joins its thread. Idempotent.
  void Stop();

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // the main loop thread: runs context_ until Stop()
  std::thread thread_;
};

}  // namespace velm
