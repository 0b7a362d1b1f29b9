// Sites approved for the whole machine (--system): the machine's allow list beside the users' lists, the
// Chromium-family browsers' policy files that let those sites reach the agent, and the health check's view
// of both. The browsers' folders live under VELM_CHROMIUM_POLICY_ROOT, a temporary tree standing for "/".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/DoctorChecks.h"
#include "app/SiteCommands.h"
#include "common/HarUtils.h"
#include "server/ChromiumPolicy.h"
#include "server/SiteLists.h"
#include "server/WhiteListForm.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

// Writes the file, making its folders first.
void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  test::WriteFileText(file, text);
}

// Sets an environment variable for the lifetime of the object and puts the earlier state back
// afterwards. Scopes for the same variable may nest, as each one restores what it found.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // An empty optional records that the variable was unset, which differs from set but empty: the
    // destructor then removes it instead of leaving an empty value.
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) setenv(name_, previous_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> previous_;
};

// A machine whose installed browsers are Chromium and Google Chrome (their executables exist under the root).
struct Machine {
  // The order of the members matters. The variables below take their values from root, so it must
  // be constructed before them, and destruction in reverse order restores the environment before
  // the temporary folders' objects go.
  test::ScopedDataDir data;
  test::TempDir root;
  ScopedEnv policyRoot{"VELM_CHROMIUM_POLICY_ROOT", root.Path().string()};
  ScopedEnv machineConfig{"VELM_MACHINE_CONFIG", (root.Path() / "etc/velm/machine.config").string()};
  ScopedEnv home{"HOME", (root.Path() / "home").string()};
  ScopedEnv configHome{"XDG_CONFIG_HOME", (root.Path() / "home/.config").string()};

  // Empty files are enough to stand for the browsers. No Edge executable is created, which the
  // test of the system options relies on.
  Machine() {
    for (const char* exe : {"usr/bin/chromium", "opt/google/chrome/chrome"}) Write(root.Path() / exe, "");
  }
  std::filesystem::path Chromium() const { return root.Path() / "etc/chromium/policies/managed"; }
  std::filesystem::path Chrome() const { return root.Path() / "etc/opt/chrome/policies/managed"; }
  // Parsing throws on a missing or damaged policy, so a test that reads one fails there instead of
  // comparing an empty value.
  static nlohmann::json Policy(const std::filesystem::path& dir) {
    return nlohmann::json::parse(test::ReadFileText(AgentChromiumPolicyFile(dir)));
  }
  static std::vector<std::string> Patterns(const std::filesystem::path& dir) {
    return Policy(dir)[kLocalNetworkAccessPolicy].get<std::vector<std::string>>();
  }
};

// Runs the site options in this process and captures both streams. The strings are replaced, not
// appended to, and stay untouched when a call passes none. The result -1 marks arguments for which
// RunSiteCommands returned no exit code, so that they cannot pass for a success of 0.
int RunSites(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
  std::ostringstream o, e;
  const int code = RunSiteCommands(TCommandLine(args), o, e).value_or(-1);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return code;
}

TEST(ChromiumPolicy, SiteEntriesBecomeTheBrowsersPatterns) {
  // A leading "*." becomes the browsers' "[*.]". An entry with a port, or with "*" as its port,
  // gives one pattern without a scheme. An entry without a port means the default ports and gives
  // two: "shop.example" becomes https on 443 and http on 80. The colons inside the brackets of
  // "[::1]" do not count as a port.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"shop.example:8443", {"shop.example:8443"}},
      {"shop.example:*", {"shop.example:*"}},
      {"*.shop.example", {"https://[*.]shop.example:443", "http://[*.]shop.example:80"}},
      {"*.shop.example:*", {"[*.]shop.example:*"}},
      {"shop.example", {"https://shop.example:443", "http://shop.example:80"}},
      {"[::1]:8000", {"[::1]:8000"}},
      {"[::1]", {"https://[::1]:443", "http://[::1]:80"}},
  };
  for (const auto& [entry, patterns] : cases) EXPECT_EQ(ChromiumPatternsForSite(entry), patterns) << entry;
}

TEST(ChromiumPolicy, MergeKeepsTheFilesOtherEntriesAndRefusesAFileItCannotRead) {
  // The second argument holds the patterns to add, the third those to remove. From a and b, adding
  // c and a and removing b leaves a and c: a is not doubled, the new pattern goes to the end, and
  // the unrelated key survives.
  const std::string existing = R"({"Other": 1, "LocalNetworkAccessAllowedForUrls": ["a.example:1", "b.example:2"]})";
  const nlohmann::json merged =
      nlohmann::json::parse(MergeChromiumPolicy(existing, {"c.example:3", "a.example:1"}, {"b.example:2"}));
  EXPECT_EQ(merged, nlohmann::json::parse(
                        R"({"Other": 1, "LocalNetworkAccessAllowedForUrls": ["a.example:1", "c.example:3"]})"));
  // No text at all stands for a policy file that does not exist yet and gives a fresh object.
  EXPECT_EQ(nlohmann::json::parse(MergeChromiumPolicy(std::nullopt, {"x.example:*"}, {})),
            nlohmann::json::parse(R"({"LocalNetworkAccessAllowedForUrls": ["x.example:*"]})"));
  // In turn: no JSON, JSON that is not an object, a list that is not an array, and an array with
  // an element that is not a string. Merging into these would lose something of the owner's, so it
  // throws.
  for (const char* bad : {"not json", "[1]", R"({"LocalNetworkAccessAllowedForUrls": "x"})",
                          R"({"LocalNetworkAccessAllowedForUrls": [1]})"})
    EXPECT_THROW(MergeChromiumPolicy(std::string(bad), {"x.example:1"}, {}), std::runtime_error) << bad;
  // Reading is more lenient than merging: the number is skipped and the strings around it are
  // kept.
  EXPECT_EQ(ChromiumPolicyPatterns(R"({"LocalNetworkAccessAllowedForUrls": ["a", 2, "b"]})"),
            (std::vector<std::string>{"a", "b"}));
  // A missing key gives no list at all, which is not the same as an empty list.
  EXPECT_EQ(ChromiumPolicyPatterns(R"({"Other": []})"), std::nullopt);
}

TEST(MachineSites, SystemOptionsWriteTheMachinesListAndEveryInstalledBrowsersPolicy) {
  Machine machine;
  // An administrator's entry in the agent's file and a file of their own stay as they are.
  Write(AgentChromiumPolicyFile(machine.Chromium()),
                      R"({"LocalNetworkAccessAllowedForUrls": ["intranet.example:9000"]})");
  Write(machine.Chromium() / "fleet.json", R"({"HomepageLocation": "https://intranet.example"})");

  // Only the first command fills these strings and the next two pass none, so the checks of the
  // output below see the text of the first command.
  std::string out, err;
  ASSERT_EQ(RunSites({"--allow-site=https://Kiosk.Example:8443/app", "--system"}, &out, &err), 0) << err;
  ASSERT_EQ(RunSites({"--allow-site=*.shop.example", "--system"}), 0);
  ASSERT_EQ(RunSites({"--allow-site=kiosk.example:8443", "--system"}), 0);  // already there: no second line
  EXPECT_NE(out.find("Added kiosk.example:8443 to the machine's allowed sites (" + MachineAllowListPath().string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Browser policy lets it reach the agent: " + AgentChromiumPolicyFile(machine.Chrome()).string()),
            std::string::npos)
      << out;
  // One entry a line, ended by CR LF, in the order of adding. The scheme and the path of the first
  // argument are gone and its host is in lower case, which is why the third command finds it
  // already present.
  EXPECT_EQ(test::ReadFileText(MachineAllowListPath()), "kiosk.example:8443\r\n*.shop.example\r\n");
  // The administrator's pattern keeps its place at the front; the wildcard entry contributes its
  // two patterns.
  EXPECT_EQ(Machine::Patterns(machine.Chromium()),
            (std::vector<std::string>{"intranet.example:9000", "kiosk.example:8443", "https://[*.]shop.example:443",
                                      "http://[*.]shop.example:80"}));
  EXPECT_EQ(Machine::Patterns(machine.Chrome()),
            (std::vector<std::string>{"kiosk.example:8443", "https://[*.]shop.example:443", "http://[*.]shop.example:80"}));
  EXPECT_FALSE(std::filesystem::exists(machine.root.Path() / "etc/opt/edge")) << "Edge is not installed";
  EXPECT_EQ(test::ReadFileText(machine.Chromium() / "fleet.json"), R"({"HomepageLocation": "https://intranet.example"})");
  struct stat st {};
  ASSERT_EQ(stat(AgentChromiumPolicyFile(machine.Chrome()).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user's browser reads it";
  ASSERT_EQ(stat(MachineAllowListPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user's agent reads it";

  // Every user's agent allows the machine's sites; a user's own block list still wins for that user.
  EXPECT_EQ(CheckSite("https://kiosk.example:8443"), SiteCheck::Allowed);
  EXPECT_EQ(CheckSite("https://till.shop.example"), SiteCheck::Allowed);
  // The entry names port 8443, so the same host on another port is not covered.
  EXPECT_EQ(CheckSite("https://kiosk.example:8444"), SiteCheck::Unknown);
  // Passing false puts the site on the user's block list. It covers this one host, so its sibling
  // under the same wildcard stays allowed.
  RememberSite("till.shop.example", false);
  EXPECT_EQ(CheckSite("https://till.shop.example"), SiteCheck::Blocked);
  EXPECT_EQ(CheckSite("https://web.shop.example"), SiteCheck::Allowed);

  // --block-site --system takes the site out of the list and out of the policies, nothing else.
  ASSERT_EQ(RunSites({"--block-site=*.shop.example", "--system"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Removed *.shop.example from the machine's allowed sites"), std::string::npos) << out;
  EXPECT_EQ(test::ReadFileText(MachineAllowListPath()), "kiosk.example:8443\r\n");
  // Both patterns made from the wildcard entry are gone, while the administrator's own pattern is
  // still there.
  EXPECT_EQ(Machine::Patterns(machine.Chromium()),
            (std::vector<std::string>{"intranet.example:9000", "kiosk.example:8443"}));
  EXPECT_EQ(Machine::Patterns(machine.Chrome()), std::vector<std::string>{"kiosk.example:8443"});
  // Unknown and not Blocked: with --system the option withdraws the approval and adds no block.
  EXPECT_EQ(CheckSite("https://web.shop.example"), SiteCheck::Unknown);
  EXPECT_EQ(ReadSiteList(SiteList::Allow), std::vector<std::string>{}) << "the user's own list is not touched";

  // A policy file the agent cannot read as a policy is left to its owner, and the command says so.
  Write(AgentChromiumPolicyFile(machine.Chrome()), "{broken");
  EXPECT_EQ(RunSites({"--allow-site=other.example:1", "--system"}, &out, &err), 1);
  EXPECT_NE(err.find("The machine's allowed sites are not changed completely: Unable to write the browser policy " +
                     AgentChromiumPolicyFile(machine.Chrome()).string() + ": it holds no JSON object"),
            std::string::npos)
      << err;
  // The refused file must keep its bytes, even though they are no valid policy.
  EXPECT_EQ(test::ReadFileText(AgentChromiumPolicyFile(machine.Chrome())), "{broken");
  EXPECT_EQ(RunSites({"--allow-site=bad host", "--system"}, &out, &err), 1);
  EXPECT_NE(err.find("is not a site"), std::string::npos) << err;
}

// The rows of the browser check, as "status|area|item|detail".
std::vector<std::string> BrowserRows() {
  // The status is written as its number, so the expected rows depend on the order of the
  // CheckStatus values: here 0 goes with what works, 1 with a mere notice and 2 with a warning.
  std::vector<TDoctorCheck> checks;
  doctor::CheckBrowserPolicies(checks);
  std::vector<std::string> rows;
  for (const TDoctorCheck& c : checks)
    rows.push_back(std::to_string(static_cast<int>(c.status)) + "|" + c.area + "|" + c.item + "|" + c.detail);
  return rows;
}

TEST(DoctorBrowsers, SaysPerBrowserWhetherThePolicyLetsTheApprovedSitesThroughAndWhatProfilesDecided) {
  Machine machine;
  // This approval is the user's alone and reaches no policy file by itself. The kiosk site
  // approved next is written to the policies of both browsers, which is why only the shop site is
  // reported for Chrome.
  RememberSite("shop.example:8443", true);
  ASSERT_EQ(RunSites({"--allow-site=kiosk.example:9000", "--system"}), 0);
  // Chrome's policy lacks the user's site; Chromium has a second file setting the policy.
  UpdateChromiumPolicyFile(machine.Chromium(), {"shop.example:8443"}, {});
  // The name sorts behind the agent's file, so this list is the one that takes effect. It holds
  // both approved sites, which makes Chromium pass despite the warning about two files.
  Write(machine.Chromium() / "zz-fleet.json",
                      R"({"LocalNetworkAccessAllowedForUrls": ["kiosk.example:9000", "shop.example:8443"]})");
  // The user refused the site in one Chromium profile and allowed it in another.
  const std::filesystem::path profiles = machine.root.Path() / "home/.config/chromium";
  // As the expected rows show, setting 2 is a refusal and 1 a permission, and the check reads both
  // exception names used in these two profiles. The refusal for unrelated.example gives no row
  // because that site is not approved.
  Write(profiles / "Default/Preferences", R"({"profile": {"content_settings": {"exceptions": {
      "loopback_network": {"https://shop.example:8443,*": {"setting": 2}, "https://unrelated.example:443,*": {"setting": 2}}}}}})");
  Write(profiles / "Profile 1/Preferences", R"({"profile": {"content_settings": {"exceptions": {
      "local_network_access": {"https://kiosk.example:9000,*": {"setting": 1}}}}}})");

  const std::vector<std::string> rows = BrowserRows();
  const std::string zz = (machine.Chromium() / "zz-fleet.json").string();
  const std::string agentFile = AgentChromiumPolicyFile(machine.Chromium()).string();
  // Five rows must exist before they are indexed; on failure the whole list is printed.
  ASSERT_EQ(rows.size(), 5u) << testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "2|browser policy|" + agentFile + "|LocalNetworkAccessAllowedForUrls is set here and in " + zz +
                         ": Chromium takes only the last file's list (merge them into one)");
  EXPECT_EQ(rows[1], "0|browser policy|Chromium|lets every approved site reach the agent (" + zz + ")");
  EXPECT_EQ(rows[2], "2|browser profile|Chromium profile Default|the user refused shop.example:8443 access to this "
                     "device's local network, so its pages cannot reach the agent: allow \"Local network access\" "
                     "in the site's settings");
  EXPECT_EQ(rows[3], "0|browser profile|Chromium profile Profile 1|the user allowed kiosk.example:9000 to reach the agent");
  // A warning and not a failure, because the user can still allow the site when the browser asks.
  EXPECT_EQ(rows[4], "2|browser policy|Google Chrome|a public site's page is refused the agent unless the user "
                     "allows it when Google Chrome asks: shop.example:8443 (none in LocalNetworkAccessAllowedForUrls of " +
                         AgentChromiumPolicyFile(machine.Chrome()).string() +
                         "; as root: velm --allow-site=SITE --system)");

  // An empty root has no browser executables. The inner scope overrides the value set by the
  // Machine and is destroyed first, so the two restore in the right order.
  test::TempDir empty;
  ScopedEnv none("VELM_CHROMIUM_POLICY_ROOT", empty.Path().string());
  EXPECT_EQ(BrowserRows(), std::vector<std::string>{"1|browser policy|Chromium-family|no Chromium-family browser installed"});
}

}  // namespace
}  // namespace velm
