// The job runner's bounds: one connection cannot queue jobs without end, and it does not take the others'
// room when it reaches its own bound.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "jobs/JobRunner.h"

namespace velm {
namespace {

// Jobs that wait until the test opens the gate, so that the queue stays full while it is looked at.
class GatedJobs {
 public:
  std::function<void()> Job() {
    return [gate = gate_, this] {
      gate.wait();
      ++ran;
    };
  }
  void Open() { open_.set_value(); }
  bool WaitRan(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ran == count;
  }
  std::atomic<int> ran{0};

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

TEST(JobRunner, AConnectionAtItsBoundIsRefusedWhileAnotherStillQueues) {
  GatedJobs jobs;
  TJobRunner runner;
  int busy = 0, other = 0;
  for (std::size_t i = 0; i < TJobRunner::kMaxPerOwner; ++i) ASSERT_EQ(runner.Post(&busy, jobs.Job()), "") << i;
  EXPECT_EQ(runner.Post(&busy, jobs.Job()),
            "Too many print jobs are waiting on this connection (at most 100); send more when some have printed");
  EXPECT_EQ(runner.Post(&other, jobs.Job()), "");
  jobs.Open();
  ASSERT_TRUE(jobs.WaitRan(TJobRunner::kMaxPerOwner + 1));
  // Printed jobs give their room back.
  EXPECT_EQ(runner.Post(&busy, jobs.Job()), "");
  EXPECT_TRUE(jobs.WaitRan(TJobRunner::kMaxPerOwner + 2));
}

TEST(JobRunner, AllConnectionsTogetherAreBounded) {
  GatedJobs jobs;
  TJobRunner runner;
  constexpr std::size_t kOwners = TJobRunner::kMaxJobs / TJobRunner::kMaxPerOwner;
  std::array<int, kOwners + 1> owners{};
  for (std::size_t o = 0; o < kOwners; ++o)
    for (std::size_t i = 0; i < TJobRunner::kMaxPerOwner; ++i) ASSERT_EQ(runner.Post(&owners[o], jobs.Job()), "");
  EXPECT_EQ(runner.Post(&owners[kOwners], jobs.Job()),
            "The agent has too many print jobs waiting (at most 1000); try again later");
  jobs.Open();
  EXPECT_TRUE(jobs.WaitRan(static_cast<int>(TJobRunner::kMaxJobs)));
}

}  // namespace
}  // namespace velm
