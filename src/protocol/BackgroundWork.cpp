#include "protocol/BackgroundWork.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

#include "app/EventLog.h"

namespace velm {

namespace {

// Two threads: one slow request (an RSA key, a printer that does not answer) does not hold up the others.
boost::asio::thread_pool& Pool() {
  // The event log is made first so that it outlives the pool, whose threads may still log at exit.
  logger();
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace

void PostBackgroundWork(std::function<void()> work) {
  boost::asio::post(Pool(), [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      logger().Error(std::string("Background request work failed: ") + e.what());
    } catch (...) {
      logger().Error("Background request work failed");
    }
  });
}

}  // namespace velm
