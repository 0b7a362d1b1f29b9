// Merging the CA into Firefox's policies.json: the content cases and the file handling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "certs/FirefoxPolicy.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

// The removal test recognises the agent's entries by this path up to "velm_", so changing the
// directory or prefix here means changing the isAgent predicate there as well.
const std::string kCA = "/usr/local/share/ca-certificates/velm_0123456789abcdef.crt";

// Each row is merged, compared, checked with FirefoxPolicyHolds and merged again. The comparison
// is on exact text, so member order counts: existing members keep their place and added ones
// follow them.
TEST(FirefoxPolicy, MergeTable) {
  // What a merge yields when there is nothing to keep. It is also the input of the "already
  // complete" row, so it has to match the merger's compact output byte for byte.
  const std::string full =
      R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + kCA + R"("]}}})";
  // A nullopt before means there is no file, which differs from an empty one: both end as full,
  // but only the empty file, being unparsable content, asks for a backup.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    bool backup;
  } cases[] = {
      {"no file", std::nullopt, full, false},
      {"empty object", "{}", full, false},
      {"other root members stay first", R"({"a":1})",
       R"({"a":1,"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + kCA + R"("]}}})",
       false},
      {"other policy kept beside", R"({"policies":{"DisableTelemetry":true}})",
       R"({"policies":{"DisableTelemetry":true,"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" +
           kCA + R"("]}}})",
       false},
      {"false stays false", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false}}})",
       R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":[")" + kCA + R"("]}}})",
       false},
      {"any existing value stays", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":"yes"}}})",
       R"({"policies":{"Certificates":{"ImportEnterpriseRoots":"yes","Install":[")" + kCA + R"("]}}})",
       false},
      {"other installs kept", R"({"policies":{"Certificates":{"Install":["/a.crt"]}}})",
       R"({"policies":{"Certificates":{"Install":["/a.crt",")" + kCA +
           R"("],"ImportEnterpriseRoots":true}}})",
       false},
      {"already complete", full, full, false},
      {"Install of another type left alone", R"({"policies":{"Certificates":{"Install":"x"}}})",
       R"({"policies":{"Certificates":{"Install":"x","ImportEnterpriseRoots":true}}})", false},
      {"pretty input becomes compact", "{\n  \"policies\" : { }\n}\n",
       R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + kCA + R"("]}}})", false},
      {"not JSON", "policies = yes", full, true},
      {"empty file", "", full, true},
      {"truncated", R"({"policies":{)", full, true},
      {"not an object", "[1,2]", full, true},
      {"null", "null", full, true},
  };
  for (const Case& c : cases) {
    const TPolicyMerge m = MergeFirefoxPolicy(c.before, kCA);
    EXPECT_EQ(m.content, c.after) << c.name;
    EXPECT_EQ(m.backup, c.backup) << c.name;
    // This holds for the rows with ImportEnterpriseRoots false or "yes" and for Install "x" too,
    // so the check accepts values that the merge leaves alone, even where kCA could not be listed.
    EXPECT_TRUE(FirefoxPolicyHolds(m.content, kCA)) << c.name;
    // Feeding the result back in catches a merge that appends kCA to Install a second time.
    EXPECT_EQ(MergeFirefoxPolicy(m.content, kCA).content, m.content)
        << c.name << ": merging twice changes nothing";
  }
  // The roots flag without any Install member is not enough, and text that does not parse gives
  // false instead of an exception.
  EXPECT_FALSE(FirefoxPolicyHolds(R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", kCA));
  EXPECT_FALSE(FirefoxPolicyHolds("garbage", kCA));
  // A wrong type below the root is an error, unlike a wrong root such as [1,2], which is backed up
  // and replaced.
  EXPECT_THROW(MergeFirefoxPolicy(std::string(R"({"policies":5})"), kCA), std::exception);
  EXPECT_THROW(MergeFirefoxPolicy(std::string(R"({"policies":{"Certificates":[1]}})"), kCA), std::exception);
}

// tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 7 become 20250307. Noon keeps the date
// clear of a daylight saving shift, and tm_isdst -1 lets mktime work out whether one applies.
TEST(FirefoxPolicy, BackupName) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  EXPECT_EQ(FirefoxPolicyBackupPath("/etc/firefox/policies/policies.json", std::mktime(&tm)),
            "/etc/firefox/policies/policies.json.20250307.bak");
}

TEST(FirefoxPolicy, FileIsCreatedMergedAndBackedUp) {
  test::TempDir dir;
  // None of the directories below the temporary one exist yet, so the first call has to create
  // them along with the file.
  const auto file = dir.Path() / "etc/firefox/policies/policies.json";
  EnableFirefoxEnterpriseRoots(file, kCA);
  EXPECT_TRUE(FirefoxPolicyHolds(test::ReadFileText(file), kCA));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "Firefox reads it as any user";

  const std::string broken = "{ this is not json ";
  test::WriteFileText(file, broken);
  EnableFirefoxEnterpriseRoots(file, kCA);
  // The backup name carries only the date, so the time taken here gives the same name as the one
  // used moments earlier within the same day.
  EXPECT_EQ(test::ReadFileText(FirefoxPolicyBackupPath(file, std::time(nullptr))), broken);
  EXPECT_TRUE(FirefoxPolicyHolds(test::ReadFileText(file), kCA));

  // Nothing but the two files in the directory: no temporary leftovers.
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++count;
  EXPECT_EQ(count, 2);
}

// Checks the pure text function first and then the file handling. Several inputs come from
// MergeFirefoxPolicy itself, so those rows show what removal leaves of a real merge.
TEST(FirefoxPolicy, RemovalTakesOnlyTheAgentsEntriesOut) {
  // rfind with position 0 can match only at the start, which makes this a prefix test: kCA and
  // older pass, "/a.crt" does not.
  const auto isAgent = [](const std::string& f) {
    return f.rfind("/usr/local/share/ca-certificates/velm_", 0) == 0;
  };
  const std::string older = "/usr/local/share/ca-certificates/velm_fedcba9876543210.crt";
  // ImportEnterpriseRoots goes only when nothing else would remain. With an owner's install or
  // policy left it stays true, even though the merge added it. Text that does not parse and
  // members of unexpected types come back unchanged, where the merge would back up or throw.
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: the file goes
  } cases[] = {
      {"the agent's own file goes", MergeFirefoxPolicy(std::nullopt, kCA).content, std::nullopt},
      {"every CA this agent installed",
       R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + kCA + R"(",")" + older +
           R"("]}}})",
       std::nullopt},
      {"the owner's install stays",
       MergeFirefoxPolicy(std::string(R"({"policies":{"Certificates":{"Install":["/a.crt"]}}})"), kCA)
           .content,
       R"({"policies":{"Certificates":{"Install":["/a.crt"],"ImportEnterpriseRoots":true}}})"},
      {"the owner's other policies stay",
       MergeFirefoxPolicy(std::string(R"({"policies":{"DisableTelemetry":true}})"), kCA).content,
       R"({"policies":{"DisableTelemetry":true,"Certificates":{"ImportEnterpriseRoots":true}}})"},
      {"nothing of the agent's", R"({"policies":{"Certificates":{"Install":["/a.crt"]}}})",
       R"({"policies":{"Certificates":{"Install":["/a.crt"]}}})"},
      {"not JSON", "policies = yes", "policies = yes"},
      {"Install of another type", R"({"policies":{"Certificates":{"Install":"x"}}})",
       R"({"policies":{"Certificates":{"Install":"x"}}})"},
      {"policies of another type", R"({"policies":5})", R"({"policies":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutAgentFirefoxPolicy(c.before, isAgent), c.after) << c.name;

  test::TempDir dir;
  const auto file = dir.Path() / "policies.json";
  RemoveAgentFirefoxPolicy(file, isAgent);  // no file: nothing to do
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto made = dir.Path() / "firefox" / "policies" / "policies.json";
  EnableFirefoxEnterpriseRoots(made, kCA);
  RemoveAgentFirefoxPolicy(made, isAgent);
  // Both created levels are gone. The temporary directory is empty at this point too, so its
  // survival on the next line is not owed to leftover content.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "firefox")) << "the directories made for it stay";
  EXPECT_TRUE(std::filesystem::exists(dir.Path()));
  // Enabling and then removing is not a full round trip: the owner's install returns to being the
  // only entry, but the added roots flag remains.
  test::WriteFileText(file, R"({"policies":{"Certificates":{"Install":["/a.crt"]}}})");
  EnableFirefoxEnterpriseRoots(file, kCA);
  RemoveAgentFirefoxPolicy(file, isAgent);
  EXPECT_EQ(test::ReadFileText(file),
            R"({"policies":{"Certificates":{"Install":["/a.crt"],"ImportEnterpriseRoots":true}}})");
}

TEST(FirefoxPolicy, FailuresAreWrappedAndKeepTheOldFile) {
  test::TempDir dir;
  const auto file = dir.Path() / "policies.json";
  // Valid JSON, so the backup path does not apply; the merge throws and the file function has to
  // wrap that error.
  const std::string odd = R"({"policies":5})";
  test::WriteFileText(file, odd);
  const std::string prefix = "Error trying to set the Firefox policies.json file:\r\n";
  try {
    EnableFirefoxEnterpriseRoots(file, kCA);
    FAIL() << "merged into a policies member that is not an object";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    // Longer than the prefix means that the underlying reason follows it.
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
  }
  EXPECT_EQ(test::ReadFileText(file), odd);

  // A directory that cannot be created (a file stands in its way).
  test::WriteFileText(dir.Path() / "blocker", "");
  // Filesystem errors already derive from std::runtime_error, so the catch alone would not prove
  // the wrapping; the prefix check does.
  try {
    EnableFirefoxEnterpriseRoots(dir.Path() / "blocker" / "policies" / "policies.json", kCA);
    FAIL() << "wrote below a regular file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace velm
