#include "runtime/BackgroundWork.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <exception>
#include <mutex>

#include "runtime/EventLog.h"

namespace velm {

namespace {

// Two threads: one slow request (an RSA key, a printer that does not answer) does not hold up the others.
boost::asio::thread_pool& Pool() {
  // The event log is made first so that it outlives the pool, whose threads may still log at exit.
  logger();
  static boost::asio::thread_pool pool(2);
  return pool;
}

void RunLogged(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logger().Error(std::string("Background request work failed: ") + e.what());
  } catch (...) {
    logger().Error("Background request work failed");
  }
}

}  // namespace

void PostBackgroundWork(std::function<void()> work) {
  boost::asio::post(Pool(), [work = std::move(work)] { RunLogged(work); });
}

struct TWorkQueue::State : std::enable_shared_from_this<State> {
  // guards items, scheduled and running; never held while an item runs
  mutable std::mutex lock;
  std::deque<std::function<void()>> items;
  // a turn of this queue is in the pool's line or running: at most one at a time keeps the items in order
  bool scheduled = false;
  bool running = false;

  // Runs the first item, then lines up again behind the other queues if more are waiting.
  void Turn() {
    std::function<void()> item;
    {
      std::lock_guard guard(lock);
      if (items.empty()) {
        scheduled = false;
        return;
      }
      item = std::move(items.front());
      items.pop_front();
      running = true;
    }
    RunLogged(item);
    // The item goes before the queue is released: what it holds (a subscriber) may send on its way out.
    item = nullptr;
    std::lock_guard guard(lock);
    running = false;
    if (items.empty()) {
      scheduled = false;
      return;
    }
    boost::asio::post(Pool(), [self = shared_from_this()] { self->Turn(); });
  }
};

TWorkQueue::TWorkQueue() : state_(std::make_shared<State>()) {}

TWorkQueue::~TWorkQueue() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard guard(state_->lock);
  dropped.swap(state_->items);
}

void TWorkQueue::Post(std::function<void()> work) {
  std::lock_guard guard(state_->lock);
  state_->items.push_back(std::move(work));
  if (state_->scheduled) return;
  state_->scheduled = true;
  boost::asio::post(Pool(), [state = state_] { state->Turn(); });
}

std::size_t TWorkQueue::Pending() const {
  std::lock_guard guard(state_->lock);
  return state_->items.size() + (state_->running ? 1 : 0);
}

}  // namespace velm
