// The session's Secret Service (the freedesktop.org secrets API, through libsecret): where the
// configuration store keeps the passwords that must not lie in its file in the clear. One item per setting
// and configuration file, in the user's default collection.
//
// Every operation first checks, without any prompt, that a service can be used: a session bus named by
// the environment (never one started on demand: that would leave a bus and a keyring daemon running, and
// prompt), the service's name owned or activatable, a default collection that exists and is unlocked. A
// locked keyring counts as no service: asking would show an unlock prompt and wait for it.
//
// Threads: any thread. The library's calls never run on the calling thread: each operation runs on a
// thread of its own and the caller waits at most kDeadline for it (a cancelled call waiting on a prompt
// may never return). An operation that misses its deadline leaves the service unused for the rest of the
// process, so that no later caller waits again.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace velm {

class TSecretService {
 public:
  enum class TResult { Ok, NotFound, Unavailable };
  static constexpr std::chrono::milliseconds kDeadline{3000};
  // The reason given when the environment names no session bus (a service, ssh, the tests): the usual
  // case without a desktop, not worth a warning.
  static constexpr const char* kNoSessionBus = "no session bus";

  // The value kept for setting key of the configuration file file. Ok: value holds it. NotFound: the
  // service has no such item. Unavailable: why says what failed (never the value).
  static TResult Lookup(const std::filesystem::path& file, const std::string& key, std::string& value,
                        std::string& why);
  // Stores (or replaces) the value. Ok or Unavailable (with why).
  static TResult Store(const std::filesystem::path& file, const std::string& key, const std::string& value,
                       std::string& why);
  // Removes the item; Ok also when there was none.
  static TResult Clear(const std::filesystem::path& file, const std::string& key, std::string& why);
};

}  // namespace velm
