/*
 * Keeps user names and ports under one mutex and renders them as JSON. Announced entries are found
 * by uid through a parallel vector; the own entry sits in front and has no uid. Once it exists,
 * uids_[0] belongs to entries_[1], so both registering methods offset their index.
 */
#include "server/InstanceRegistry.h"

#include <algorithm>

#include "common/Json.h"

namespace velm {

void TInstanceRegistry::RegisterOwn(const std::string& user, std::int32_t port) {
  std::lock_guard lock(mutex_);
  const std::size_t first = hasOwn_ ? 1 : 0;
  // An announced entry under the own name leaves both vectors together, which keeps the remaining
  // uids aligned with their entries.
  for (std::size_t i = 0; i < uids_.size(); ++i)
    if (entries_[first + i].first == user) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(first + i));
      uids_.erase(uids_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  if (hasOwn_)
    entries_.front() = {user, port};
  else
    entries_.emplace(entries_.begin(), user, port);
  hasOwn_ = true;
}

TInstanceRegistry::Result TInstanceRegistry::RegisterInstance(std::uint32_t uid, const std::string& user,
                                                              std::int32_t port) {
  if (user.empty() || user.size() > kMaxNameLength) return Result::BadName;
  std::lock_guard lock(mutex_);
  if (hasOwn_ && entries_.front().first == user) return Result::OwnEntry;
  const std::size_t first = hasOwn_ ? 1 : 0;
  for (std::size_t i = 0; i < uids_.size(); ++i)
    if (uids_[i] == uid) {
      entries_[first + i] = {user, port};
      return Result::Registered;
    }
  // Tested after the search, so a known uid can still change its port when the list is full.
  if (entries_.size() >= kMaxEntries) return Result::Full;
  entries_.emplace_back(user, port);
  uids_.push_back(uid);
  return Result::Registered;
}

std::vector<std::pair<std::string, std::int32_t>> TInstanceRegistry::Snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string TInstanceRegistry::ListingJson() const {
  json instances = json::array();
  // Snapshot takes the lock itself and returns a copy, so the JSON is built without holding the
  // mutex.
  for (const auto& [user, port] : Snapshot()) instances.push_back(json{{"user", user}, {"port", port}});
  // A name that is not valid UTF-8 (announcements are outside input) is shown with replacement characters.
  return json{{"instances", std::move(instances)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velm
