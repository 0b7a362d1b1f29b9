/*
 * Records the program's events in the systemd journal or, when that cannot be reached, in a file
 * with one JSON object per line, and turns stored events back into display text. The destination
 * is settled once, on first use, unless a file is named explicitly; a forwarding sink, while set,
 * takes new entries instead of either. One mutex guards the destination, the sink and the record
 * counter, and it is released before a method calls another that locks it. Reading asks the logger
 * which destination is in use, and both readers deliver the same record type, newest first, to one
 * formatter.
 */
#include "runtime/EventLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/HarUtils.h"

namespace velm {
namespace {

// Returns null for an unknown kind, so that the caller can choose what to print instead.
const char* TypeText(int kind) {
  switch (kind) {
    case 1:
      return "Information";
    case 2:
      return "Warning";
    case 3:
      return "Error";
    default:
      return nullptr;
  }
}

std::string HostName() {
  std::string host = GetHostName();
  return host.empty() ? "N/A" : host;
}

// The journal is reachable when its native socket accepts a connection.
bool JournalReachable() {
  const char* path = "/run/systemd/journal/socket";
  // A datagram connect sends nothing: it only succeeds when some process has the socket bound, so
  // the probe leaves no trace in the journal.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Formats in UTC, whatever the machine's time zone: 0 gives "1970-01-01 00:00:00".
std::string FormatDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Record {
  unsigned long long number = 0;
  std::time_t time = 0;
  int eventId = 0;
  int kind = 0;
  std::string user, host, message;
};

// The domain column carries the host name, but only when a user is known; otherwise both read
// "N/A". The message is joined outside the fixed buffer, so its length is not bound by it.
std::string FormatEntry(const Record& r, const char* typeText) {
  const std::string user = r.user.empty() ? "N/A" : r.user;
  const std::string domain = r.user.empty() ? "N/A" : r.host;
  char head[512];
  std::snprintf(
      head, sizeof head,
      "Number: %llu  Date: %s ID: %d  Type: %s Category: %d User: %s Domain: %s Computer: %s Data: ",
      r.number, FormatDate(r.time).c_str(), r.eventId & 0xFFFF, typeText, r.kind, user.c_str(),
      domain.c_str(), r.host.c_str());
  return head + r.message + ";\r\n";
}

std::vector<Record> ReadJournal(const std::string& source) {
  std::vector<Record> out;
  sd_journal* j = nullptr;
  // A journal that cannot be opened reads as an empty list, not as an error.
  if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) < 0) return out;
  std::unique_ptr<sd_journal, decltype(&sd_journal_close)> guard(j, sd_journal_close);
  const std::string match = "SYSLOG_IDENTIFIER=" + source;
  sd_journal_add_match(j, match.data(), match.size());
  // The journal returns a field as "NAME=value" without a terminating null, so the text is copied
  // by length and the name plus "=" cut off. An absent field gives an empty string, which the atoi
  // calls below turn into 0.
  auto field = [&](const char* name) {
    const void* data = nullptr;
    size_t len = 0;
    if (sd_journal_get_data(j, name, &data, &len) < 0) return std::string();
    std::string s(static_cast<const char*>(data), len);
    return s.substr(std::strlen(name) + 1);
  };
  SD_JOURNAL_FOREACH_BACKWARDS(j) {
    Record r;
    uint64_t usec = 0;
    sd_journal_get_realtime_usec(j, &usec);
    r.time = static_cast<std::time_t>(usec / 1000000);
    char* cursor = nullptr;
    if (sd_journal_get_cursor(j, &cursor) >= 0) {
      // The cursor's "i=" member is the entry's sequence number in hexadecimal.
      std::string c(cursor);
      free(cursor);
      auto p = c.find(";i=");
      // Parsing stops at the next semicolon: ";i=1a;" gives 26.
      if (p != std::string::npos) r.number = std::strtoull(c.c_str() + p + 3, nullptr, 16);
    }
    r.eventId = std::atoi(field("VELM_EVENT_ID").c_str());
    r.kind = std::atoi(field("VELM_CATEGORY").c_str());
    r.user = field("VELM_USER");
    r.host = field("_HOSTNAME");
    if (r.host.empty()) r.host = HostName();
    r.message = field("MESSAGE");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Record> ReadFile(const std::filesystem::path& file, const std::string& source) {
  std::vector<Record> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a damaged line parses to a value that is not an object and is
    // skipped, so the entries around it stay readable.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("source", "") != source) continue;
    Record r;
    r.number = j.value("number", 0ull);
    r.time = j.value("time", 0ll);
    r.eventId = j.value("id", 0);
    r.kind = j.value("category", 0);
    r.user = j.value("user", "");
    r.host = j.value("computer", "");
    r.message = j.value("message", "");
    out.push_back(std::move(r));
  }
  // Entries are appended, so the file runs oldest first; reversing gives the same order as the
  // journal reader.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

TEventLog::TEventLog() = default;

// Only the first call probes the journal; the choice then holds, even if the journal comes or goes
// later, until UseFile changes it.
void TEventLog::Activate() {
  std::lock_guard lock(mutex_);
  if (active_) return;
  active_ = true;
  if (file_.empty()) useJournal_ = JournalReachable();
}

bool TEventLog::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

// Also marks the log active, so a later Activate cannot switch back to the journal. An empty path
// selects the fallback file.
void TEventLog::UseFile(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  active_ = true;
  useJournal_ = false;
  file_ = path;
  nextNumber_ = 0;  // read again from the file named now
}

// An empty path means that the journal is in use. Activate takes the mutex itself, so it has to
// return before the lock here.
std::filesystem::path TEventLog::FileInUse() {
  Activate();
  std::lock_guard lock(mutex_);
  return useJournal_ ? std::filesystem::path() : FileLocked();
}

std::filesystem::path TEventLog::FileLocked() const {
  // Without an explicit file, the fallback follows the current data directory.
  return file_.empty() ? FallbackFilePath() : file_;
}

// Written with each entry and matched when reading, so a change to it hides the entries stored
// under the former name.
std::string TEventLog::SourceName() { return GetBranding().InternalName + GetVersion().substr(0, 1); }

std::filesystem::path TEventLog::FallbackFilePath() { return GetUserDataDir() / "events.log"; }

void TEventLog::ForwardTo(std::function<void(LogKind, const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(sink);
}

void TEventLog::Log(LogKind kind, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (forward_) {
      // The sink runs with the mutex held, so it must not log or call back into this object.
      forward_(kind, message);
      return;
    }
  }
  Activate();
  const int k = static_cast<int>(kind);
  const std::string source = SourceName();
  std::lock_guard lock(mutex_);
  if (useJournal_) {
    const int priority = kind == LogKind::Error ? 3 : kind == LogKind::Warning ? 4 : 6;
    // The message is passed as an argument, not as the format, so percent signs in it are kept
    // literally. The event ID is 1000 plus the kind: kind 3 is stored as 1003.
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
                    source.c_str(), "VELM_EVENT_ID=%d", 1000 + k, "VELM_CATEGORY=%d", k, "VELM_USER=%s",
                    GetCurrentUserName().c_str(), nullptr);
    return;
  }
  AppendToFileLocked(FileLocked(), k, source, message);
}

// The caller holds the mutex, which keeps the counter, the size check and the write together for
// threads of this process.
void TEventLog::AppendToFileLocked(const std::filesystem::path& file, int k, const std::string& source,
                                   const std::string& message) {
  // The record number continues from the last line of the file the first time; after that it is counted
  // here, so that an entry costs no read of the file.
  if (numberedFile_ != file || nextNumber_ == 0) {
    numberedFile_ = file;
    // Stays 1 when the file is missing or empty.
    nextNumber_ = 1;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (in) {
      const auto size = static_cast<long long>(in.tellg());
      // Reads at most the last 64 KiB: a file of 100000 bytes is read from offset 34464.
      const long long start = std::max(0LL, size - 65536);
      in.seekg(start);
      std::string tail(static_cast<std::size_t>(size - start), '\0');
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      auto end = tail.find_last_not_of('\n');
      if (end != std::string::npos) {
        // Searching back from the last character that is not a newline finds the start of the last
        // line; none found means the tail is a single line. A last number of 41 makes the next one
        // 42.
        auto begin = tail.rfind('\n', end);
        auto j =
            nlohmann::json::parse(tail.substr(begin == std::string::npos ? 0 : begin + 1), nullptr, false);
        if (j.is_object()) nextNumber_ = j.value("number", 0ull) + 1;
      }
    }
  }
  nlohmann::json j = {{"number", nextNumber_},  {"time", static_cast<long long>(std::time(nullptr))},
                      {"id", 1000 + k},         {"category", k},
                      {"source", source},       {"user", GetCurrentUserName()},
                      {"computer", HostName()}, {"message", message}};
  // Invalid UTF-8 is replaced rather than thrown on, which also covers a character split by the
  // cut below.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (line.size() > kMaxFileBytes / 4) {
    // One entry never takes more than a quarter of the file.
    j["message"] = message.substr(0, kMaxFileBytes / 8) + "... (cut short)";
    line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  // A full file becomes the one older file and a new one starts.
  std::error_code ec;
  // A missing file sets ec, which skips the rotation.
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (!ec && size + line.size() > kMaxFileBytes) {
    std::filesystem::path older = file;
    older += ".1";
    // Replaces an earlier ".1" file. The counter lives in memory, so numbers run on into the new
    // file.
    std::filesystem::rename(file, older, ec);
  }
  // The data directory exists once the configuration store is open; entries made without it are dropped.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // an entry that cannot be written is dropped
  // The number is used up only when the whole line was written; otherwise the next entry takes it.
  if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++nextNumber_;
  ::close(fd);
}

void TEventLog::LogFromPage(LogKind kind, const std::string& origin, const std::string& message) {
  const TRateLimiter::TDecision decision = pageLimiter_.Take(origin);
  if (!decision.allowed) return;
  // Entries refused by the limiter are not stored, but their count is added to the next one let
  // through, so the log still shows that they occurred.
  if (decision.suppressedBefore == 0) {
    Log(kind, message);
  } else {
    Log(kind, message + " (" + std::to_string(decision.suppressedBefore) + " similar entries caused by " +
                  (origin.empty() ? std::string("pages without an origin") : origin) + " were left out)");
  }
}

TEventLog& logger() {
  // Built on the first call, which C++ makes safe between threads.
  static TEventLog instance;
  return instance;
}

std::string FormatJobError(const std::string& id, const std::string& text) {
  return "Job ID " + id + "\r\n" + "Additional info: " + text;
}

std::vector<std::string> ReadLogEntries(const std::string& logName, const std::string& source) {
  (void)logName;  // one log per agent on Linux
  // Read back whichever destination this agent writes to.
  const std::filesystem::path file = logger().FileInUse();
  std::vector<Record> records;
  if (file.empty()) {
    records = ReadJournal(source);
  } else {
    // Newest first: the current file, then the one it replaced.
    records = ReadFile(file, source);
    std::filesystem::path older = file;
    older += ".1";
    for (Record& r : ReadFile(older, source)) records.push_back(std::move(r));
  }
  std::vector<std::string> lines;
  const char* type = "";
  for (const Record& r : records) {
    // Kinds 3, 0, 1 print as Error, Error, Information; an unknown kind in first place prints an
    // empty type.
    if (const char* t = TypeText(r.kind)) type = t;  // an unknown type keeps the previous record's text
    lines.push_back(FormatEntry(r, type));
  }
  return lines;
}

}  // namespace velm
