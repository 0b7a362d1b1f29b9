// The site lists: matching of origins against patterns, migration of the older files, remembering answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/HarUtils.h"
#include "net/HarHTTP.h"
#include "server/WhiteListForm.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::ReadFileText;
using test::ScopedDataDir;
using test::WriteFileText;

struct SiteCase {
  const char* name;
  std::string origin;
  std::string allow;  // file contents, CR LF line ends
  std::string block;
  SiteCheck expected;
};

class CheckSiteTest : public testing::TestWithParam<SiteCase> {};

TEST_P(CheckSiteTest, DecidesByTheMostSpecificCandidate) {
  ScopedDataDir data;
  CreatePrivateDirectories(GetUserDataDir());
  const SiteCase& c = GetParam();
  WriteFileText(AllowListPath(), c.allow);
  WriteFileText(BlockListPath(), c.block);
  EXPECT_EQ(CheckSite(c.origin), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CheckSiteTest,
    testing::Values(
        SiteCase{"WildcardAnyPortAllowsExplicitPort", "https://shop.domain.tld:8443", "*.domain.tld:*\r\n",
                 "", SiteCheck::Allowed},
        SiteCase{"ExactBlockBeatsWildcardWithoutPort", "https://shop.domain.tld:8443", "*.domain.tld\r\n",
                 "shop.domain.tld:8443\r\n", SiteCheck::Blocked},
        SiteCase{"NoPortMatchesHost", "http://example.com", "example.com\r\n", "", SiteCheck::Allowed},
        SiteCase{"NoPortMatchesHostStar", "http://example.com", "example.com:*\r\n", "", SiteCheck::Allowed},
        SiteCase{"NoPortMatchesDomainWildcard", "http://a.example.com", "*.example.com\r\n", "",
                 SiteCheck::Allowed},
        SiteCase{"NoPortDoesNotMatchPort443", "https://example.com", "example.com:443\r\n", "",
                 SiteCheck::Unknown},
        SiteCase{"PortDoesNotMatchBareHost", "http://localhost:8000", "localhost\r\n", "",
                 SiteCheck::Unknown},
        SiteCase{"HostPortMatches", "http://localhost:8000", "localhost:8000\r\n", "", SiteCheck::Allowed},
        SiteCase{"LetterCaseIgnored", "http://LocalHost:8000", "LOCALHOST:8000\r\n", "", SiteCheck::Allowed},
        SiteCase{"AllowWinsForSameCandidate", "http://localhost:8000", "localhost:8000\r\n",
                 "localhost:8000\r\n", SiteCheck::Allowed},
        SiteCase{"SpecificBlockBeforeWildcardAllow", "http://a.b.domain.tld:8080", "*.domain.tld:8080\r\n",
                 "*.b.domain.tld:8080\r\n", SiteCheck::Blocked},
        SiteCase{"WildcardNeedsADotBeforeTheDomain", "http://xdomain.tld", "*.domain.tld\r\n", "",
                 SiteCheck::Unknown},
        SiteCase{"LfLineEndsReadToo", "http://localhost:8000", "other\nlocalhost:8000\n", "",
                 SiteCheck::Allowed},
        SiteCase{"NullOriginIsUnknown", "null", "localhost\r\n", "", SiteCheck::Unknown},
        SiteCase{"NullOriginNeverMatchesABlankLine", "null", "localhost\r\n\r\n  \r\n:*\r\n", "",
                 SiteCheck::Unknown},
        SiteCase{"BlankLinesAreIgnored", "http://localhost:8000", "\r\n\r\nlocalhost:8000\r\n", "\r\n",
                 SiteCheck::Allowed},
        SiteCase{"BadPortIsUnparsable", "http://localhost:99999", "localhost:99999\r\n", "",
                 SiteCheck::Unknown},
        SiteCase{"EmptyListsAreUnknown", "http://localhost:8000", "", "", SiteCheck::Unknown}),
    [](const testing::TestParamInfo<SiteCase>& info) { return info.param.name; });

TEST(SiteLists, RememberingWritesAPrivateNewFileAndFollowsNoLink) {
  ScopedDataDir data;
  CreatePrivateDirectories(GetUserDataDir());
  test::TempDir elsewhere;
  const auto outside = elsewhere.Path() / "outside";
  WriteFileText(outside, "untouched");
  std::filesystem::path leftover = AllowListPath();
  leftover += ".new";
  std::filesystem::create_symlink(outside, leftover);
  RememberSite("localhost:8000", true);
  EXPECT_EQ(ReadFileText(outside), "untouched");
  EXPECT_EQ(ReadFileText(AllowListPath()), "localhost:8000\r\n");
  struct stat st {};
  ASSERT_EQ(lstat(AllowListPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SiteCandidates, FollowTheSpecificityOrder) {
  EXPECT_EQ(SiteCandidates("http://A.b.domain.tld:8080"),
            (std::vector<std::string>{"a.b.domain.tld:8080", "a.b.domain.tld:*", "*.b.domain.tld:8080",
                                      "*.domain.tld:8080", "*.tld:8080", "*.b.domain.tld:*", "*.domain.tld:*",
                                      "*.tld:*"}));
  // A leading dot stops the wildcard loops at once.
  EXPECT_EQ(SiteCandidates("http://.example.com"),
            (std::vector<std::string>{".example.com", ".example.com:*"}));
  EXPECT_EQ(SiteCandidates("null"), std::vector<std::string>{});
}

TEST(SiteOfOrigin, HostAndExplicitPort) {
  EXPECT_EQ(SiteOfOrigin("http://localhost:8000"), "localhost:8000");
  EXPECT_EQ(SiteOfOrigin("https://Example.com"), "Example.com");
  EXPECT_EQ(SiteOfOrigin("http://[::1]:8000"), "[::1]:8000");
  EXPECT_EQ(SiteOfOrigin("http://user:pw@host:81/path?q#f"), "host:81");
  EXPECT_EQ(SiteOfOrigin("null"), "");
  EXPECT_EQ(SiteOfOrigin(""), "");
  EXPECT_EQ(SiteOfOrigin("http://host:x"), "");
  EXPECT_EQ(SiteOfOrigin("http://[::1"), "");
}

TEST(SiteLists, MigrateTheOlderFilesWithoutOverwriting) {
  ScopedDataDir data;
  const auto dir = GetUserDataDir();
  CreatePrivateDirectories(dir);
  WriteFileText(dir / "white_list", "old.example:*\r\n");
  WriteFileText(dir / "black_list", "bad.example\r\n");
  WriteFileText(AllowListPath(), "kept.example\r\n");

  EXPECT_EQ(CheckSite("http://bad.example"), SiteCheck::Blocked);
  // The existing allow list is never replaced; the block list came from black_list; the old files stay.
  EXPECT_EQ(ReadFileText(AllowListPath()), "kept.example\r\n");
  EXPECT_EQ(ReadFileText(BlockListPath()), "bad.example\r\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "white_list"));
  EXPECT_EQ(CheckSite("http://old.example:81"), SiteCheck::Unknown);

  std::filesystem::remove(AllowListPath());
  EXPECT_EQ(CheckSite("http://old.example:81"), SiteCheck::Allowed);
}

TEST(SiteLists, CreatedEmptyAndPrivate) {
  ScopedDataDir data;
  EXPECT_EQ(CheckSite("http://localhost"), SiteCheck::Unknown);
  for (const auto& path : {AllowListPath(), BlockListPath()}) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }
}

TEST(SiteLists, RememberAppendsCrLfLines) {
  ScopedDataDir data;
  CreatePrivateDirectories(GetUserDataDir());
  WriteFileText(AllowListPath(), "first\r\nsecond");  // the last line may lack its line end
  RememberSite("localhost:8000", true);
  RememberSite("evil.example", false);
  EXPECT_EQ(ReadFileText(AllowListPath()), "first\r\nsecond\r\nlocalhost:8000\r\n");
  EXPECT_EQ(ReadFileText(BlockListPath()), "evil.example\r\n");
  EXPECT_EQ(CheckSite("http://localhost:8000"), SiteCheck::Allowed);
  EXPECT_EQ(CheckSite("http://evil.example"), SiteCheck::Blocked);
}

TEST(SiteLists, UnreadableListIsAnError) {
  ScopedDataDir data;
  CreatePrivateDirectories(BlockListPath());  // a directory where the list should be
  EXPECT_THROW(CheckSite("http://localhost"), std::runtime_error);
  EXPECT_THROW(RememberSite("localhost", false), std::runtime_error);
}

TEST(ParseUri, SplitsTheParts) {
  const TUri u = ParseUri("https://me:secret@Host.example:8443/a/b/doc.pdf?x=1&y=2#top");
  EXPECT_EQ(u.Protocol, "https");
  EXPECT_EQ(u.Username, "me");
  EXPECT_EQ(u.Password, "secret");
  EXPECT_EQ(u.Host, "Host.example");
  EXPECT_EQ(u.Port, "8443");
  EXPECT_EQ(u.PortNumber, 8443);
  EXPECT_EQ(u.Path, "/a/b/");
  EXPECT_EQ(u.Document, "doc.pdf");
  EXPECT_EQ(u.Params, "x=1&y=2");
  EXPECT_EQ(u.Bookmark, "top");

  const TUri bare = ParseUri("getInstances", "http");
  EXPECT_EQ(bare.Protocol, "http");
  EXPECT_EQ(bare.Host, "");
  EXPECT_EQ(bare.Document, "getInstances");
  EXPECT_EQ(ParseUri("http://localhost:25443").Path, "/");
  EXPECT_FALSE(ParseUri("http://host:70000").Valid);
}

}  // namespace
}  // namespace velm
