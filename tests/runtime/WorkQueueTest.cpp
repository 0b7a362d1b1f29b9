// Per-owner work queues on the shared workers: each queue runs its items one at a time in order, and a queue
// whose item is stuck never holds up another queue.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "runtime/BackgroundWork.h"

namespace velm {
namespace {

using namespace std::chrono_literals;

TEST(WorkQueueTest, ItemsOfOneQueueRunOneAtATimeInOrder) {
  TWorkQueue queue;
  std::mutex lock;
  std::vector<int> order;
  int running = 0, most = 0;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i)
    queue.Post([&, i] {
      {
        std::lock_guard guard(lock);
        most = std::max(most, ++running);
      }
      std::this_thread::yield();
      std::lock_guard guard(lock);
      --running;
      order.push_back(i);
      if (i == 49) done.set_value();
    });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard guard(lock);
  EXPECT_EQ(most, 1);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(WorkQueueTest, AStuckQueueDoesNotHoldUpAnother) {
  // One page's slow request is stuck (a printer that does not answer) with more of its requests behind it;
  // another page's request still runs.
  TWorkQueue stuck, other;
  std::promise<void> release, otherRan;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 20; ++i) stuck.Post([released] { released.wait(); });
  other.Post([&] { otherRan.set_value(); });
  EXPECT_EQ(otherRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stuck.Pending(), 20u);
  release.set_value();
}

TEST(WorkQueueTest, DestroyingAQueueDropsWhatHasNotStarted) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    TWorkQueue queue;
    queue.Post([&entered, released, ran] {
      entered.set_value();
      released.wait();
      ++*ran;
    });
    for (int i = 0; i < 5; ++i) queue.Post([ran] { ++*ran; });
    entered.get_future().wait();
  }
  release.set_value();
  // The running item finishes; the five behind it never start.
  for (int i = 0; i < 200 && ran->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran->load(), 1);
}

}  // namespace
}  // namespace velm
