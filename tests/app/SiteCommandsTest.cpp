// Sites added by hand: the entry made of the typed text, the lists shared with a running agent, and the
// command-line options.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/SiteCommands.h"
#include "common/HarUtils.h"
#include "server/SiteLists.h"
#include "server/WhiteListForm.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(SiteEntry, TypedTextBecomesHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com"},
      {"  localhost:8000 \t", "localhost:8000"},
      {"https://Shop.Example.COM:8443/cart?id=1#top", "shop.example.com:8443"},
      {"http://user:secret@intranet_host:81", "intranet_host:81"},
      {"*.domain.tld", "*.domain.tld"},
      {"*.domain.tld:8080", "*.domain.tld:8080"},
      {"*.domain.tld:*", "*.domain.tld:*"},
      {"https://host.example:*/path", "host.example:*"},
      {"10.0.0.5:9100", "10.0.0.5:9100"},
      {"http://[::1]:8000", "[::1]:8000"},
      {"https://example.com:443", "example.com:443"},  // an explicit port stays explicit
  };
  for (const auto& [text, entry] : cases) {
    try {
      EXPECT_EQ(SiteEntryFromText(text), entry) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << " refused: " << e.what();
    }
  }
}

TEST(SiteEntry, EmptyAndMalformedTextIsRefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "The site is empty."},
      {"  \t ", "The site is empty."},
      {"host:99999", "port"},
      {"host:abc", "port"},
      {"https://", "names no host"},
      {"https:///path", "names no host"},
      {"http://[::1", "port"},
      {"host:80:*", "port"},
      {"a b.example", "host may hold"},
      {"good.example\r\nevil.example", "host may hold"},
      {"ex..ample.com", "host may hold"},
      {"*.", "host may hold"},
      {"*", "host may hold"},
      {"*.*.example", "host may hold"},
      {"exa$mple.com", "host may hold"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      const std::string entry = SiteEntryFromText(text);
      ADD_FAILURE() << "'" << text << "' accepted as " << entry;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST(SiteLists, AddAppendsToTheChosenListAndCarriesOverAnOlderList) {
  test::ScopedDataDir data;
  CreatePrivateDirectories(GetUserDataDir());
  test::WriteFileText(GetUserDataDir() / "white_list", "old.example\r\n");

  EXPECT_EQ(AddSite(SiteList::Allow, "https://New.Example:8443/"), "new.example:8443");
  EXPECT_EQ(AddSite(SiteList::Block, "*.ads.example"), "*.ads.example");
  EXPECT_EQ(ReadSiteList(SiteList::Allow), (std::vector<std::string>{"old.example", "new.example:8443"}));
  EXPECT_EQ(ReadSiteList(SiteList::Block), std::vector<std::string>{"*.ads.example"});
  EXPECT_EQ(test::ReadFileText(AllowListPath()), "old.example\r\nnew.example:8443\r\n");

  // What was added decides the next check.
  EXPECT_EQ(CheckSite("https://new.example:8443"), SiteCheck::Allowed);
  EXPECT_EQ(CheckSite("http://tracker.ads.example"), SiteCheck::Blocked);

  // A refused text writes nothing.
  EXPECT_THROW(AddSite(SiteList::Allow, "bad host"), std::invalid_argument);
  EXPECT_EQ(ReadSiteList(SiteList::Allow).size(), 2u);
}

TEST(SiteLists, WritersBesideEachOtherLoseNoLine) {
  test::ScopedDataDir data;
  // The agent's remembered answers and additions by hand, at the same time.
  std::thread agent([] {
    for (int i = 0; i < 40; ++i) RememberSite("asked" + std::to_string(i) + ".example", true);
  });
  for (int i = 0; i < 40; ++i) AddSite(SiteList::Allow, "typed" + std::to_string(i) + ".example");
  agent.join();
  EXPECT_EQ(ReadSiteList(SiteList::Allow).size(), 80u);
}

TEST(SiteCommands, OptionsAddListAndReportRefusals) {
  test::ScopedDataDir data;
  std::ostringstream out, err;
  EXPECT_FALSE(RunSiteCommands(TCommandLine({"--Port=1"}), out, err));

  EXPECT_EQ(
      RunSiteCommands(TCommandLine({"--allow-site=https://shop.example:8443", "--list-sites"}), out, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(out.str().find("Added shop.example:8443 to the allowed sites"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Allowed sites (" + AllowListPath().string() +
                           "):\n  shop.example:8443\nBlocked sites ("),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("):\n  (none)\n"), std::string::npos) << out.str();

  std::ostringstream out2, err2;
  EXPECT_EQ(RunSiteCommands(TCommandLine({"--block-site"}), out2, err2), 1);
  EXPECT_EQ(err2.str(), "Nothing added to the blocked sites: The site is empty.\n");
  EXPECT_EQ(ReadSiteList(SiteList::Block), std::vector<std::string>{});
}

}  // namespace
}  // namespace velm
