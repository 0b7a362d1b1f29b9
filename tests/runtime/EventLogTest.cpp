#include <gtest/gtest.h>

#include <regex>

#include "common/HarUtils.h"
#include "runtime/EventLog.h"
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
  const std::regex line(
      R"(Number: (\d+)  Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ID: (\d+)  Type: (\w+) Category: (\d) User: (.+) Domain: (.+) Computer: (.+) Data: ([^]*);\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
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

}  // namespace
}  // namespace velm
