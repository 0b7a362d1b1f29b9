/*
 * Checks the shared helpers on which the rest of the program builds: branding and the paths
 * derived from it, address and JSON parsing, Base64, rounding, line files, GUIDs and spool files.
 * Most tests feed a table or a few values on both sides of a limit to one function and compare the
 * result. The branding and the environment variables belong to the whole process, so tests that
 * depend on them call ResolveBranding first. Tests that touch files work in a temporary folder of
 * their own.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "common/Base64.h"
#include "common/HarUtils.h"
#include "common/Json.h"
#include "common/NetAddress.h"
#include "common/SpoolFile.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(Branding, DebugBuildResolvesPlaceholdersToDebugDefaults) {
  ResolveBranding();
  const Branding& b = GetBranding();
  EXPECT_EQ(b.ProductName, "VELM DEBUG MODE");
  EXPECT_EQ(b.InternalName, "velmdebug");
  EXPECT_EQ(b.CompanyName, "COMPANY");
  EXPECT_EQ(b.ShortCompanyName, "SHORTCOMPANY");
  EXPECT_EQ(b.CompanyCountry, "AR");
  EXPECT_EQ(b.DefaultPort, 25443);
}

// Text that is no usable port falls back to 25443 instead of failing: zero, empty text, letters,
// and 70000, which is above the highest port 65535. The value 26000 shows that a valid port is
// really read.
TEST(Branding, DefaultPortText) {
  EXPECT_EQ(ParseDefaultPort("25443"), 25443);
  EXPECT_EQ(ParseDefaultPort("26000"), 26000);
  EXPECT_EQ(ParseDefaultPort("0"), 25443);
  EXPECT_EQ(ParseDefaultPort(""), 25443);
  EXPECT_EQ(ParseDefaultPort("abc"), 25443);
  EXPECT_EQ(ParseDefaultPort("70000"), 25443);
}

TEST(Version, FourAndTwoNumbers) {
  EXPECT_EQ(GetVersion(), "1.0.0.1");
  EXPECT_EQ(GetShortVersion(), "1.0");
}

TEST(UserDataDir, FollowsLocalAppDataThenXdgThenHome) {
  ResolveBranding();
  // All sources are set at first and then removed one at a time, so each expectation shows which
  // one wins over those still present. Only the HOME case adds .local/share, the default place for
  // XDG data.
  setenv("LOCALAPPDATA", "/x/lad", 1);
  setenv("XDG_DATA_HOME", "/x/xdg", 1);
  EXPECT_EQ(GetUserDataDir().string(), "/x/lad/.shortcompany/velmdebug/");
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(GetUserDataDir().string(), "/x/xdg/.shortcompany/velmdebug/");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/x/home", 1);
  EXPECT_EQ(GetUserDataDir().string(), "/x/home/.local/share/.shortcompany/velmdebug/");
  // Only A-Z are lower-cased.
  Branding b = GetBranding();
  // The first letter has a lower-case form in Unicode but must stay as it is, while CO becomes co.
  b.ShortCompanyName = "Ÿ-CO";
  SetBranding(b);
  setenv("LOCALAPPDATA", "/y", 1);
  EXPECT_EQ(GetUserDataDir().string(), "/y/.Ÿ-co/velmdebug/");
  unsetenv("LOCALAPPDATA");
  // Puts back the branding replaced above, which later tests in the same process would otherwise
  // see.
  ResolveBranding();
}

TEST(IPv4, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true},    {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},    {"1.2.3.4.5", false}, {"a.b.c.d", false},        {"1..2.3", false},
      {"", false},         {" 1.2.3.4", false},  {"1.2.3.4 ", true},        {"1 .2 .3 .4  ", false},
      {"1 .2.3.4", false}, {"1.2 .3.4", false},  {"001.002.003.004", true}, {"-1.2.3.4", false},
      {"1.2.3.", false},   {"localhost", false}, {"1.2.3.4.", false},       {"0000000000001.2.3.4", true},
      {"1.2.3.4x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Address(c.text), c.ok) << c.text;
}

// Exact halves go to the even neighbour, so 1.5 and 2.5 both give 2. Other values go to the
// nearest integer: 2.4999 gives 2 and 2.6 gives 3.
TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
  EXPECT_EQ(RoundHalfEven(0.5), 0);
  EXPECT_EQ(RoundHalfEven(1.5), 2);
  EXPECT_EQ(RoundHalfEven(2.5), 2);
  EXPECT_EQ(RoundHalfEven(2.4999), 2);
  EXPECT_EQ(RoundHalfEven(2.6), 3);
  EXPECT_EQ(RoundHalfEven(-0.5), 0);
  EXPECT_EQ(RoundHalfEven(-1.5), -2);
  EXPECT_EQ(RoundHalfEven(-2.5), -2);
  EXPECT_EQ(RoundHalfEven(2480.0), 2480);
}

TEST(Base64, RoundTripAndErrors) {
  EXPECT_EQ(Base64Encode(std::string_view("")), "");
  EXPECT_EQ(Base64Encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(Base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(Base64Encode(std::string_view("foo")), "Zm9v");
  auto d = Base64Decode("Zm8=");
  EXPECT_EQ(std::string(d.begin(), d.end()), "fo");
  // A line break inside the text is skipped, as in wrapped Base64. The errors below are a length
  // that is no multiple of four and a character outside the alphabet.
  d = Base64Decode("Zm9v\r\nYmFy");
  EXPECT_EQ(std::string(d.begin(), d.end()), "foobar");
  EXPECT_THROW(Base64Decode("Zm9"), std::runtime_error);
  EXPECT_THROW(Base64Decode("Z!9v"), std::runtime_error);
}

// The defaults differ from the stored values in most lookups, so a result shows whether the value
// or the default was used: 1.5 is not cut down to 1 for JsonInt but gives the default 9.
TEST(Json, TypedLookupsTreatOtherTypesAsAbsent) {
  const json j = json::parse(R"({"s":"x","i":5,"f":1.5,"b":true,"o":{"a":1},"a":[1],"n":null,"neg":-3})");
  EXPECT_EQ(JsonString(j, "s", "d"), "x");
  EXPECT_EQ(JsonString(j, "i", "d"), "d");
  EXPECT_EQ(JsonInt(j, "i", 9), 5);
  EXPECT_EQ(JsonInt(j, "neg", 9), -3);
  EXPECT_EQ(JsonInt(j, "f", 9), 9);
  EXPECT_EQ(JsonInt(j, "s", 9), 9);
  EXPECT_DOUBLE_EQ(JsonNumber(j, "f", 0), 1.5);
  EXPECT_TRUE(JsonBool(j, "b", false));
  EXPECT_TRUE(JsonBool(j, "i", true));
  EXPECT_EQ(JsonObject(j, "o")["a"], 1);
  EXPECT_TRUE(JsonObject(j, "a").empty());
  EXPECT_EQ(JsonArray(j, "a").size(), 1u);
  EXPECT_EQ(JsonString(j, "n", "d"), "d");
  EXPECT_EQ(JsonString(json::array(), "s", "d"), "d");
}

TEST(Json, PageJsonRefusesNestingBeyondItsBound) {
  // Builds balanced brackets, for example [[]] for depth 2, so a refusal is due to the depth alone
  // and not to bad syntax.
  const auto nest = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(ParsePageJson(nest(kMaxJsonDepth, '[', ']')).is_array());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ParsePageJson("[\"" + nest(1000, '{', '}') + "\\\"[\"]").is_array());
  // One level too many, very many levels, and an object around an array of the full depth: 1 + 256
  // = 257, so objects and arrays count together.
  const std::string tooDeep[] = {nest(kMaxJsonDepth + 1, '[', ']'), nest(100000, '[', ']'),
                                 "{\"a\":" + nest(kMaxJsonDepth, '[', ']') + "}"};
  for (const std::string& text : tooDeep) {
    try {
      ParsePageJson(text);
      // ADD_FAILURE lets the loop go on to the remaining texts, where FAIL would leave the test.
      ADD_FAILURE() << text.size();
    } catch (const EJsonInvalid& e) {
      EXPECT_EQ(std::string(e.what()), "nested deeper than 256 levels");
    }
  }
  EXPECT_THROW(ParsePageJson("[1,"), EJsonInvalid);
}

TEST(NetAddress, InternalAddressesAreThisMachineAndTheLocalNetworks) {
  const auto internal = [](const char* text) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only for text of the given family, so anything that is not IPv4 is tried
    // as IPv6. The family has to be set by hand, since it is what tells the meaning of the generic
    // address.
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else {
      EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
      v6->sin6_family = AF_INET6;
    }
    return IsInternalAddress(reinterpret_cast<sockaddr*>(&storage));
  };
  for (const char* text : {"127.0.0.1",
                           "127.255.0.9",
                           "0.0.0.0",
                           "0.1.2.3",
                           "10.0.0.1",
                           "172.16.0.1",
                           "172.31.255.255",
                           "192.168.1.1",
                           "169.254.169.254",
                           "100.64.0.1",
                           "100.127.255.255",
                           "::1",
                           "::",
                           "fe80::1",
                           "febf::1",
                           "fc00::1",
                           "fdff::1",
                           "::ffff:127.0.0.1",
                           "::ffff:10.1.1.1",
                           "::ffff:100.64.1.1",
                           "::ffff:0.0.0.0"})
    EXPECT_TRUE(internal(text)) << text;
  for (const char* text : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "192.0.2.1", "fec0::1", "::ffff:8.8.8.8",
                           "2001:db8::1", "::2", "11.0.0.1"})
    EXPECT_FALSE(internal(text)) << text;
}

TEST(LoadLinesFromFile, CreatesMissingFileAndStripsLineEnds) {
  test::TempDir dir;
  const auto file = dir.Path() / "list";
  EXPECT_TRUE(LoadLinesFromFile(file).empty());
  EXPECT_TRUE(std::filesystem::exists(file));
  // Covers a Windows line end, a Unix one and a last line without any.
  test::WriteFileText(file, "a\r\nb\nc");
  EXPECT_EQ(LoadLinesFromFile(file), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Guid, FormatAndUniqueness) {
  const std::string a = NewGuidText(), b = NewGuidText();
  // 36 characters of GUID and two braces; the first hyphen comes after the opening brace and eight
  // digits, at index 9.
  EXPECT_EQ(a.size(), 38u);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a[9], '-');
  EXPECT_NE(a, b);
}

TEST(SpoolFile, AppendsReadsAndRemovesItself) {
  test::TempDir dir;
  std::filesystem::path path;
  {
    SpoolFile f = SpoolFile::Create(dir.Path() / "tmp");
    path = f.Path();
    f.Append("abc", 3);
    f.Append("def", 3);
    EXPECT_EQ(f.Size(), 6u);
    auto all = f.ReadAll();
    EXPECT_EQ(std::string(all.begin(), all.end()), "abcdef");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Both objects end with this block. The file must outlive the move itself and be gone once the
    // block is left.
    SpoolFile moved = std::move(f);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SpoolFile, RefusesToCrossItsFreeSpaceFloorAndWritesNothing) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "tmp");
  // The floor lies 1 TiB above the space free now, so space released by other programs during the
  // test is unlikely to make the append succeed.
  const std::uint64_t free = std::filesystem::space(dir.Path() / "tmp").available;
  // A floor this disk cannot keep (more than it has free), carried through a move.
  SpoolFile f = SpoolFile::Create(dir.Path() / "tmp", free + (std::uint64_t(1) << 40));
  SpoolFile moved = std::move(f);
  try {
    moved.Append("abc", 3);
    FAIL() << "the append crossed the floor";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Not enough free disk space for the message")) << e.what();
  }
  // The object's own count and the real file are both checked, so a refused append leaves neither
  // a wrong size nor a partial write.
  EXPECT_EQ(moved.Size(), 0u);
  EXPECT_EQ(std::filesystem::file_size(moved.Path()), 0u);
  // A floor the disk keeps lets it write.
  SpoolFile kept = SpoolFile::Create(dir.Path() / "tmp", 1);
  kept.Append("abc", 3);
  EXPECT_EQ(kept.Size(), 3u);
}

}  // namespace
}  // namespace velm
