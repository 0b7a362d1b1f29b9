/*
 * Writes entries through the shared logger and checks them either as raw file text or through
 * ReadLogEntries, which returns one source's entries as formatted lines, newest first. Each test
 * that writes first points the logger at a file in its own temporary directory, so sizes and
 * numbers start afresh. The rate limiter is tested on made-up time points, while the log's limit
 * per origin runs on the real clock and has to allow for elapsed time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/HarUtils.h"
#include "runtime/EventLog.h"
#include "runtime/RateLimiter.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(EventLog, JobErrorFormat) {
  EXPECT_EQ(FormatJobError("5", "Serial Port required parameters were not specified or are invalid"),
            "Job ID 5\r\nAdditional info: Serial Port required parameters were not specified or are invalid");
}

TEST(EventLog, SourceNameIsInternalNameAndFirstVersionCharacter) {
  ResolveBranding();
  EXPECT_EQ(TEventLog::SourceName(), "velmdebug1");
}

TEST(EventLog, WriteThenReadBackNewestFirstOnlyOwnSource) {
  test::TempDir dir;
  const auto file = dir.Path() / "events.log";
  logger().UseFile(file);
  // An entry of another program in the same file is not shown.
  test::WriteFileText(
      file,
      R"({"number":1,"time":0,"id":1001,"category":1,"source":"other1","user":"x","computer":"h","message":"foreign"})"
      "\n");
  logger().Info("first");
  logger().Warning("second");
  logger().Error(FormatJobError("7", "boom"));
  const auto lines = ReadLogEntries("Application", TEventLog::SourceName());
  ASSERT_EQ(lines.size(), 3u);
  // The message is matched with [^]* because a dot stops at line breaks and a job error contains
  // \r\n. Groups used below: 1 number, 2 id, 3 type, 4 category, 5 user, 8 message.
  const std::regex line(
      R"(Number: (\d+)  Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ID: (\d+)  Type: (\w+) Category: (\d) User: (.+) Domain: (.+) Computer: (.+) Data: ([^]*);\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  // Numbers go on from what the file already holds: the foreign entry is 1, so the three own ones
  // are 2, 3 and 4.
  EXPECT_EQ(m[1], "4");
  EXPECT_EQ(m[2], "1003");
  EXPECT_EQ(m[3], "Error");
  EXPECT_EQ(m[4], "3");
  EXPECT_EQ(m[5], GetCurrentUserName());
  EXPECT_EQ(m[8], "Job ID 7\r\nAdditional info: boom");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[2], "1002");
  EXPECT_EQ(m[3], "Warning");
  ASSERT_TRUE(std::regex_match(lines[2], m, line)) << lines[2];
  EXPECT_EQ(m[1], "2");
  EXPECT_EQ(m[3], "Information");
  EXPECT_EQ(m[8], "first");
  EXPECT_TRUE(ReadLogEntries("Application", "nobody1").empty());
}

TEST(EventLog, TheFileIsCappedAndRotatedAndItsNumbersGoOn) {
  test::TempDir dir;
  const auto file = dir.Path() / "events.log";
  logger().UseFile(file);
  const std::string big(10000, 'x');
  const std::uintmax_t cap = TEventLog::kMaxFileBytes;
  // Enough text for two and a half full files. Only two are kept, so the log has to rotate more
  // than once and drop its oldest entries.
  const int entries = static_cast<int>(cap * 5 / 2 / big.size());
  for (int i = 0; i < entries; ++i) logger().Info(std::to_string(i) + " " + big);
  EXPECT_LE(std::filesystem::file_size(file), cap);
  EXPECT_LE(std::filesystem::file_size(dir.Path() / "events.log.1"), cap);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "events.log.2"));
  // An entry far larger than the file is cut, not allowed to empty the log.
  logger().Info(std::string(cap * 2, 'y'));
  EXPECT_LE(std::filesystem::file_size(file), cap);

  // Read back newest first across both files, numbered without a gap.
  const auto lines = ReadLogEntries("Application", TEventLog::SourceName());
  ASSERT_GT(lines.size(), 100u);
  const std::regex number(R"(Number: (\d+) )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, number));
  const unsigned long newest = std::stoul(m[1]);
  // The loop's entries plus the one that was cut, counted from 1; rotation does not restart the
  // numbers.
  EXPECT_EQ(newest, static_cast<unsigned long>(entries + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_search(lines[i], m, number)) << lines[i];
    EXPECT_EQ(std::stoul(m[1]), newest - i) << i;
  }
}

TEST(RateLimiter, ABurstThenOnePerIntervalPerKeyWithTheLeftOutCounted) {
  using namespace std::chrono_literals;
  // A burst of 3, one token per second, and at most 2 keys with buckets of their own.
  TRateLimiter limiter(3, 1s, 2);
  const auto t0 = TRateLimiter::Clock::time_point{} + 100s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("a", t0).allowed);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.Take("a", t0 + 500ms).allowed);
  // Another key is not held up by the first.
  EXPECT_TRUE(limiter.Take("b", t0 + 500ms).allowed);
  // The bucket of "a" was emptied at t0 and has earned one token by now. The decision also hands
  // over the 5 refusals since the last success.
  const TRateLimiter::TDecision next = limiter.Take("a", t0 + 1s);
  EXPECT_TRUE(next.allowed);
  EXPECT_EQ(next.suppressedBefore, 5u);
  EXPECT_FALSE(limiter.Take("a", t0 + 1500ms).allowed);
  // A full table: "b" has refilled and gives its place to k0; the other new keys share one bucket, so
  // rotating keys gains nothing.
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += limiter.Take("k" + std::to_string(i), t0 + 1500ms).allowed;
  // "b" spent one of its 3 tokens at 500 ms and has earned it back by 1500 ms, so k0 takes its
  // place and is allowed once. The other 99 keys draw on one shared burst of 3, giving 4 in all.
  // "a" holds only half a token and keeps its bucket.
  EXPECT_EQ(allowed, 1 + 3);
  // A key whose bucket refilled makes room for a new one later.
  EXPECT_TRUE(limiter.Take("c", t0 + 100s).allowed);
}

TEST(EventLog, EntriesCausedByAPageAreRateLimitedPerOrigin) {
  test::TempDir dir;
  const auto file = dir.Path() / "events.log";
  logger().UseFile(file);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) logger().LogFromPage(LogKind::Error, "https://noisy.example", "bad message");
  for (int i = 0; i < 5; ++i) logger().LogFromPage(LogKind::Error, "https://quiet.example", "quiet entry");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string text = test::ReadFileText(file);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("bad message"), TEventLog::kPageBurst);
  // Tokens earned while the loop ran let further entries through, counted here as at most one a
  // second. The + 1 makes up for rounding down: 2.7 s counts as 2.
  EXPECT_LE(count("bad message"), TEventLog::kPageBurst + static_cast<std::size_t>(seconds.count()) + 1);
  EXPECT_EQ(count("quiet entry"), 5u) << "another origin is not held up";
  // Once the origin has earned a token again, its next entry says how many were left out.
  std::this_thread::sleep_for(TEventLog::kPageInterval + std::chrono::milliseconds(100));
  logger().LogFromPage(LogKind::Error, "https://noisy.example", "bad message");
  EXPECT_NE(test::ReadFileText(file).find("similar entries caused by https://noisy.example were left out"),
            std::string::npos);
}

}  // namespace
}  // namespace velm
