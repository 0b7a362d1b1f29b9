#include "server/InstanceRegistry.h"

#include <algorithm>

#include "common/Json.h"

namespace velm {

void TInstanceRegistry::RegisterOwn(const std::string& user, std::int32_t port) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == user; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.emplace(entries_.begin(), user, port);
  hasOwn_ = true;
}

TInstanceRegistry::Result TInstanceRegistry::RegisterInstance(const std::string& user, std::int32_t port) {
  if (user.empty() || user.size() > kMaxNameLength) return Result::BadName;
  std::lock_guard lock(mutex_);
  if (hasOwn_ && entries_.front().first == user) return Result::OwnEntry;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == user; });
  if (it != entries_.end()) {
    it->second = port;
    return Result::Registered;
  }
  if (entries_.size() >= kMaxEntries) return Result::Full;
  entries_.emplace_back(user, port);
  return Result::Registered;
}

std::vector<std::pair<std::string, std::int32_t>> TInstanceRegistry::Snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string TInstanceRegistry::ListingJson() const {
  json instances = json::array();
  for (const auto& [user, port] : Snapshot()) instances.push_back(json{{"user", user}, {"port", port}});
  // A name that is not valid UTF-8 (announcements are outside input) is shown with replacement characters.
  return json{{"instances", std::move(instances)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velm
