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
  // Announcements are outside input: a machine has few users, so a short list and short names suffice.
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxNameLength = 256;

  enum class Result { Registered, OwnEntry, Full, BadName };

  // The main instance's own entry (its user and port), listed first; never replaced by RegisterInstance.
  // Any thread.
  void RegisterOwn(const std::string& user, std::int32_t port);
  // One entry per uid: replaces the name and port of the uid's entry, or appends one, unless the name is
  // the own entry's (compared exactly), empty or longer than kMaxNameLength, or kMaxEntries are listed.
  // Entries are never removed, so one user's announcements, under whatever names, take one entry and
  // never push out another user's. The caller names the uid by its canonical name. Any thread.
  Result RegisterInstance(std::uint32_t uid, const std::string& user, std::int32_t port);
  // The entries in insertion order. Any thread.
  std::vector<std::pair<std::string, std::int32_t>> Snapshot() const;
  // {"instances":[{"user":...,"port":...},...]} in insertion order.
  std::string ListingJson() const;

 private:
  // guards entries_ and hasOwn_ (written by the listener and by announcing connections, read by the main
  // loop)
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::int32_t>> entries_;
  // The uid of each announced entry, parallel to entries_ after the own entry.
  std::vector<std::uint32_t> uids_;
  // entries_[0] is the main instance's own entry
  bool hasOwn_ = false;
};

}  // namespace velm
