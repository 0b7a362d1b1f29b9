// The core's main loop: the role that the GUI thread plays for the core. The acceptance decision, the
// dispatch of every message of every connection and the constructors of request handlers run on it, one at a
// time and in arrival order per connection. Nothing that may take long runs on it.
//
// The role is held by one thread at a time. Work that is posted runs on the loop's own thread. Work that a
// connection hands over with TryRunHere or Dispatch runs at once on the calling thread when the loop is idle
// and nothing is waiting (the common case), and is queued behind the waiting work otherwise: handing a
// message to an idle loop then costs one uncontended lock instead of waking a thread and waking the caller
// again for the reply. Either way the work runs alone and in order, so code on the loop never sees which
// thread it is on, but it must never wait for the thread that handed it over (the connection's I/O thread).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace velm {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();  // stops and joins the thread
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs fn on the loop's thread, after everything posted or dispatched before it. Any thread.
  template <class Fn>
  void Post(Fn&& fn) {
    {
      std::lock_guard lock(roleLock_);
      if (stopped_) return;
      ++waiting_;
    }
    boost::asio::post(context_, [this, fn = std::forward<Fn>(fn)]() mutable {
      if (!Acquire()) return;
      Run(fn);
    });
  }

  // Runs fn on the loop here and now when the loop is idle and nothing waits for it, and returns true (true
  // also when the loop has stopped: the work is dropped); else runs nothing and returns false (the caller
  // posts its work instead, so fn may borrow what a posted item would have to own). Any thread that the
  // loop's work never waits for.
  template <class Fn>
  bool TryRunHere(Fn&& fn) {
    {
      std::lock_guard lock(roleLock_);
      if (stopped_ || busy_ || waiting_ > 0) return stopped_;
      busy_ = true;
    }
    Run(fn);
    return true;
  }

  // Runs fn on the loop: here and now when it is idle, else on the loop's thread after everything before it.
  template <class Fn>
  void Dispatch(Fn&& fn) {
    if (!TryRunHere(fn)) Post(std::forward<Fn>(fn));
  }

  // Whether the calling thread holds the loop's role now (runs work of this loop).
  bool IsCurrentThread() const;
  // Stops the loop (work not yet started is dropped) and joins its thread. Idempotent.
  void Stop();

 private:
  // Takes the role for a posted item on the loop's thread, waiting while another thread holds it. False when
  // the loop has stopped.
  bool Acquire();
  // Runs fn holding the role, then gives the role back. An exception that escapes fn is logged and dropped:
  // one message's failure must not stop the loop.
  template <class Fn>
  void Run(Fn& fn) {
    const MainLoop* outer = Enter();
    try {
      fn();
    } catch (...) {
      ReportEscaped();
    }
    Leave(outer);
  }
  // Marks the calling thread as holding the role (returns the previous mark); Leave restores it and gives
  // the role back.
  const MainLoop* Enter();
  void Leave(const MainLoop* outer);
  void ReportEscaped();

  // guards busy_, waiting_ and stopped_; never held while work runs
  std::mutex roleLock_;
  // signalled when the role is given back, for the loop's thread waiting to run a posted item
  std::condition_variable roleFree_;
  bool busy_ = false;        // a thread runs work of this loop
  std::size_t waiting_ = 0;  // posted items not yet started: a dispatch must queue behind them
  bool stopped_ = false;

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // the loop's thread: runs the posted items of context_ until Stop()
  std::thread thread_;
};

}  // namespace velm
