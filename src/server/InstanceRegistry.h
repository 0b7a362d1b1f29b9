// The agent instances of this machine's users: user name -> port, kept by the main instance (the one that
// holds the configured port) so that pages can find the instance of the user they serve.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velm {

class TInstanceRegistry {
 public:
  // Replaces the port of a known user (names compared exactly, letter case included) or appends the user.
  // Entries are never removed. Any thread.
  void RegisterInstance(const std::string& user, std::int32_t port);
  // The entries in insertion order. Any thread.
  std::vector<std::pair<std::string, std::int32_t>> Snapshot() const;
  // {"instances":[{"user":...,"port":...},...]} in insertion order.
  std::string ListingJson() const;

 private:
  // guards entries_ (written by the listener and by announcing connections, read by the main loop)
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::int32_t>> entries_;
};

}  // namespace velm
