// The event log writer: one process-wide object (logger()) used by every part of the agent.
// Entries go to the systemd journal with the source name as SYSLOG_IDENTIFIER, or, when no journal socket
// is reachable, to the file "events.log" in the user data directory. Thread-safe: each entry is one
// independent write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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

  // The source name: internal name followed by the first character of the version text.
  static std::string SourceName();
  // Where entries land when the journal is not reachable.
  static std::filesystem::path FallbackFilePath();
  // Forces the file destination (tests, and machines without a journal socket).
  void UseFile(const std::filesystem::path& path);
  // The file in use, or empty when entries go to the journal. Activates the writer.
  std::filesystem::path FileInUse();

 private:
  std::filesystem::path FileLocked() const;
  // guards the destination choice and the fallback file's appends
  mutable std::mutex mutex_;
  bool active_ = false;
  bool useJournal_ = false;
  std::filesystem::path file_;  // set by UseFile; empty: the fallback file of the data directory
};

TEventLog& logger();

// "Job ID %s%sAdditional info: %s" with the request id, CR LF and the error text.
std::string FormatJobError(const std::string& id, const std::string& text);

// Entries of source (default: this agent's SourceName()) read back newest first, each formatted as
// "Number: %d  Date: %s ID: %d  Type: %s Category: %d User: %s Domain: %s Computer: %s Data: %s\r\n".
std::vector<std::string> ReadLogEntries(const std::string& logName, const std::string& source);

}  // namespace velm
