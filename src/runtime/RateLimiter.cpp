/*
 * Grants or refuses events from per-key token buckets that refill by elapsed time, computed only
 * when a bucket is next used. Take finds or creates the bucket under the lock; TakeFrom then
 * refills it and either spends a token or counts the refusal.
 */
#include "runtime/RateLimiter.h"

#include <algorithm>

namespace velm {

TRateLimiter::TRateLimiter(std::size_t burst, Clock::duration interval, std::size_t maxKeys)
    : burst_(static_cast<double>(std::max<std::size_t>(burst, 1))), interval_(interval), maxKeys_(maxKeys) {}

TRateLimiter::TDecision TRateLimiter::TakeFrom(TBucket& bucket, Clock::time_point now) {
  // Callers may read the clock before they get the lock, so now can be older than last; such a
  // call earns nothing and does not move last back.
  if (now > bucket.last) {
    const double earned =
        std::chrono::duration<double>(now - bucket.last) / std::chrono::duration<double>(interval_);
    bucket.tokens = std::min(burst_, bucket.tokens + earned);
    bucket.last = now;
  }
  TDecision decision;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    decision.allowed = true;
    decision.suppressedBefore = bucket.suppressed;
    bucket.suppressed = 0;
  } else {
    ++bucket.suppressed;
  }
  return decision;
}

TRateLimiter::TDecision TRateLimiter::Take(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    // Buckets that have refilled completely carry no state worth keeping: drop them before giving up on
    // a new key.
    if (buckets_.size() >= maxKeys_) {
      // A bucket with refusals still to report stays even when full, or its count would be lost.
      std::erase_if(buckets_, [&](const auto& entry) {
        const TBucket& b = entry.second;
        return b.suppressed == 0 && b.tokens + std::chrono::duration<double>(now - b.last) /
                                                   std::chrono::duration<double>(interval_) >=
                                        burst_;
      });
    }
    if (buckets_.size() >= maxKeys_) {
      if (!overflowStarted_) {
        overflowStarted_ = true;
        overflow_ = TBucket{burst_, now, 0};
      }
      return TakeFrom(overflow_, now);
    }
    found = buckets_.emplace(key, TBucket{burst_, now, 0}).first;
  }
  return TakeFrom(found->second, now);
}

}  // namespace velm
