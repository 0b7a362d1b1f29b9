// The event log writer: one process-wide object (logger()) used by every part of the agent.
// Entries go to the systemd journal with the source name as SYSLOG_IDENTIFIER, or, when no journal socket
// is reachable, to the file "events.log" in the user data directory. Thread-safe: each entry is one
// independent write.
//
// Limits: the file holds at most kMaxFileBytes; a full file is renamed to "events.log.1" (replacing the
// older one) and a new file is started, so the log takes at most twice that. Entries that a web page can
// cause at will (refused sites, malformed messages) go through LogFromPage, which lets each origin write
// a burst of kPageBurst entries and then one per kPageInterval; the ones left out are counted in the next
// entry written for that origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/RateLimiter.h"

namespace velm {

enum class LogKind { Information = 1, Warning = 2, Error = 3 };

class TEventLog {
 public:
  // Created inactive; the first entry (or Activate) opens the destination.
  TEventLog();
  void Activate();
  bool Active() const;
  void Info(const std::string& message) { Log(LogKind::Information, message); }
  void Warning(const std::string& message) { Log(LogKind::Warning, message); }
  void Error(const std::string& message) { Log(LogKind::Error, message); }
  // An entry that cannot be written is dropped silently.
  void Log(LogKind kind, const std::string& message);
  // An entry caused by the page of origin, rate-limited per origin (see above). Any thread.
  void LogFromPage(LogKind kind, const std::string& origin, const std::string& message);

  static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
  static constexpr std::size_t kPageBurst = 20;
  static constexpr std::chrono::seconds kPageInterval{1};
  static constexpr std::size_t kPageOrigins = 1024;

  // The source name: internal name followed by the first character of the version text.
  static std::string SourceName();
  // Where entries land when the journal is not reachable.
  static std::filesystem::path FallbackFilePath();
  // Forces the file destination (tests, and machines without a journal socket).
  void UseFile(const std::filesystem::path& path);
  // Hands every entry to sink instead of writing it (a worker process, whose entries the agent writes);
  // null writes again. The sink runs under the writer's lock.
  void ForwardTo(std::function<void(LogKind, const std::string&)> sink);
  // The file in use, or empty when entries go to the journal. Activates the writer.
  std::filesystem::path FileInUse();

 private:
  std::filesystem::path FileLocked() const;
  void AppendToFileLocked(const std::filesystem::path& file, int kind, const std::string& source,
                          const std::string& message);
  // guards the destination choice, the record counter and the fallback file's appends and rotation
  mutable std::mutex mutex_;
  bool active_ = false;
  bool useJournal_ = false;
  std::filesystem::path file_;  // set by UseFile; empty: the fallback file of the data directory
  // The next record number of numberedFile_, read from its last line once and counted here afterwards.
  std::filesystem::path numberedFile_;
  unsigned long long nextNumber_ = 0;
  TRateLimiter pageLimiter_{kPageBurst, kPageInterval, kPageOrigins};
  std::function<void(LogKind, const std::string&)> forward_;
};

TEventLog& logger();

// "Job ID %s%sAdditional info: %s" with the request id, CR LF and the error text.
std::string FormatJobError(const std::string& id, const std::string& text);

// Entries of source (default: this agent's SourceName()) read back newest first, each formatted as
// "Number: %d  Date: %s ID: %d  Type: %s Category: %d User: %s Domain: %s Computer: %s Data: %s\r\n".
std::vector<std::string> ReadLogEntries(const std::string& logName, const std::string& source);

}  // namespace velm
