// A per-key token bucket that bounds how often something outside the agent (a web page, keyed by its
// origin) can make the agent do a repeatable thing, such as writing an event log entry.
//
// Thread-safe (one internal lock, held for a map look-up). Memory is bounded: at most maxKeys keys are
// tracked; when the table is full, keys not in it share one overflow bucket, so a page that rotates its
// origin gains nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velm {

class TRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct TDecision {
    bool allowed = false;
    // Events of this key refused since the last allowed one (reported with the next allowed one).
    std::uint64_t suppressedBefore = 0;
  };

  // burst: events a key may have at once; interval: time that earns one more (up to burst).
  TRateLimiter(std::size_t burst, Clock::duration interval, std::size_t maxKeys);

  // Takes one event of key at now. Allowed when the key has a token left.
  TDecision Take(const std::string& key, Clock::time_point now = Clock::now());

 private:
  struct TBucket {
    double tokens = 0;
    Clock::time_point last;
    std::uint64_t suppressed = 0;
  };
  TDecision TakeFrom(TBucket& bucket, Clock::time_point now);

  const double burst_;
  const Clock::duration interval_;
  const std::size_t maxKeys_;
  std::mutex mutex_;  // guards buckets_ and overflow_
  std::unordered_map<std::string, TBucket> buckets_;
  TBucket overflow_;
  bool overflowStarted_ = false;
};

}  // namespace velm
