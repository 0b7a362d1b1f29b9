// The main loop's role: work runs one at a time and in order, on the calling thread only when nothing else is
// running or waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/MainLoop.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

TEST(MainLoopTest, DispatchRunsHereOnlyWhenTheLoopIsIdle) {
  MainLoop loop;
  std::thread::id ranOn;
  bool held = false;
  loop.Dispatch([&] {
    ranOn = std::this_thread::get_id();
    held = loop.IsCurrentThread();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(held);
  EXPECT_FALSE(loop.IsCurrentThread());

  // While posted work runs, a dispatch waits its turn on the loop's thread.
  std::promise<void> entered, release;
  std::promise<std::thread::id> dispatched;
  loop.Post([&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  loop.Dispatch([&] { dispatched.set_value(std::this_thread::get_id()); });
  release.set_value();
  EXPECT_NE(dispatched.get_future().get(), std::this_thread::get_id());
}

TEST(MainLoopTest, WorkFromManyThreadsRunsAloneAndInOrderPerThread) {
  MainLoop loop;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  std::mutex orderLock;
  std::vector<std::vector<int>> order(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto work = [&, t, i] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          {
            std::lock_guard lock(orderLock);
            order[t].push_back(i);
          }
          inside.fetch_sub(1);
          ++done;
        };
        // Mixed on purpose: a dispatch must never overtake work posted before it.
        if (i % 3 == 0)
          loop.Post(work);
        else
          loop.Dispatch(work);
      }
    });
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 500 && done < kThreads * kEach; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done.load(), kThreads * kEach);
  EXPECT_EQ(overlaps.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(order[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[t][i], i) << "thread " << t;
  }
}

TEST(MainLoopTest, AFailingItemDoesNotStopTheLoopAndStopDropsTheRest) {
  test::ScopedDataDir data;  // the failures are logged
  MainLoop loop;
  loop.Dispatch([] { throw std::runtime_error("first"); });
  loop.Post([] { throw std::runtime_error("second"); });
  std::promise<void> ran;
  loop.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

  loop.Stop();
  bool late = false;
  loop.Post([&] { late = true; });
  loop.Dispatch([&] { late = true; });
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace velm
