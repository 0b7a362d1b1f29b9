#include "server/InstanceRegistry.h"

#include <algorithm>

#include "common/Json.h"

namespace velm {

void TInstanceRegistry::RegisterInstance(const std::string& user, std::int32_t port) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == user; });
  if (it != entries_.end())
    it->second = port;
  else
    entries_.emplace_back(user, port);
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
