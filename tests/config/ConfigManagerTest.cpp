/*
 * Exercises the configuration store through its static functions and checks the XML file behind
 * it, where settings are attributes of the root element. The fixture gives each test its own data
 * folder, and calling Open again makes the store read the file afresh, which separates what was
 * saved from what is merely held in memory. The tests also cover how the file is written: only on
 * a real change, private to the owner, and without leftovers. The masking test at the end needs no
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

class ConfigManagerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no settings carry over from one to
  // the next.
  test::ScopedDataDir data;
  std::filesystem::path File() const { return TConfigManager::FilePath(); }
};

TEST_F(ConfigManagerTest, NoFileGivesDefaultsAndIsNotCreatedByReads) {
  EXPECT_EQ(File(), GetUserDataDir() / "velmdebug.config");
  EXPECT_TRUE(std::filesystem::is_directory(GetUserDataDir()));
  EXPECT_EQ(TConfigManager::ReadString("ProxyHost", "none"), "none");
  EXPECT_EQ(TConfigManager::ReadInteger("Port", 25443), 25443);
  EXPECT_TRUE(TConfigManager::ReadBool("AutoRestart", true));
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ConfigManagerTest, WritesAttributesOfRootConfigOwnerOnly) {
  TConfigManager::WriteString("Port", "26000");
  TConfigManager::WriteBool("AutoRestart", false);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(File().c_str()));
  EXPECT_STREQ(doc.document_element().name(), "CONFIG");
  EXPECT_STREQ(doc.document_element().attribute("Port").value(), "26000");
  EXPECT_STREQ(doc.document_element().attribute("AutoRestart").value(), "False");
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A reopened store sees the values.
  TConfigManager::Open();
  // The defaults 1 and true are the opposite of what was stored, so a value that was not found
  // could not pass.
  EXPECT_EQ(TConfigManager::ReadInteger("Port", 1), 26000);
  EXPECT_FALSE(TConfigManager::ReadBool("AutoRestart", true));
}

// Shows which texts count as values and which give the default. Surrounding spaces are ignored, so
// \" 42 \" gives 42, while 1.5 and 99999999999, too large for 32 bits, give -7. 70000 is returned
// as it is: ReadInteger applies no port range.
TEST_F(ConfigManagerTest, ReadConversions) {
  struct Case {
    const char* stored;
    bool boolean;  // ReadBool with default false... and true
    int integer;   // ReadInteger with default -7
  } cases[] = {{"true", true, -7}, {"TRUE", true, -7},         {"True", true, -7}, {"False", false, -7},
               {"yes", false, -7}, {"12", false, 12},          {"-3", false, -3},  {" 42 ", false, 42},
               {"1.5", false, -7}, {"99999999999", false, -7}, {"", false, -7},    {"70000", false, 70000}};
  for (const auto& c : cases) {
    TConfigManager::WriteString("K", c.stored);
    EXPECT_EQ(TConfigManager::ReadBool("K", false), c.boolean) << c.stored;
    // With default false alone, \"yes\" could not be told from a stored false; the default true
    // coming back shows that the word is not recognised.
    if (std::string(c.stored) == "yes") {
      EXPECT_TRUE(TConfigManager::ReadBool("K", true));
    }
    EXPECT_EQ(TConfigManager::ReadInteger("K", -7), c.integer) << c.stored;
  }
}

TEST_F(ConfigManagerTest, UnchangedValuesAndAbsentDeletesDoNotRewriteTheFile) {
  TConfigManager::WriteString("ProxyHost", "proxy.local");
  const auto first = std::filesystem::last_write_time(File());
  // Make the file read-only: a write that changes nothing must not touch it, one that changes must fail.
  std::filesystem::permissions(File(), std::filesystem::perms::owner_read);
  EXPECT_NO_THROW(TConfigManager::WriteString("ProxyHost", "proxy.local"));
  EXPECT_NO_THROW(TConfigManager::DeleteValue("NotThere"));
  EXPECT_EQ(std::filesystem::last_write_time(File()), first);
  // Root may write regardless of the permission bits, so the expected failure is checked only for
  // other users.
  if (geteuid() != 0) {
    try {
      TConfigManager::WriteString("ProxyHost", "other");
      FAIL() << "a read-only file must report the file error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(File().string()), std::string::npos);
    }
  }
}

TEST_F(ConfigManagerTest, DeleteRemovesTheKey) {
  TConfigManager::WriteString("ProxyHost", "h");
  TConfigManager::DeleteValue("ProxyHost");
  EXPECT_EQ(TConfigManager::ReadString("ProxyHost", "d"), "d");
  EXPECT_EQ(test::ReadFileText(File()).find("ProxyHost"), std::string::npos);
}

TEST_F(ConfigManagerTest, MalformedFileFailsNamingTheFileAndOtherRootsLoad) {
  // The element is never closed, so the parser must reject the file.
  test::WriteFileText(File(), "<CONFIG Port=\"1\"");
  try {
    TConfigManager::Open();
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(File().string()), std::string::npos) << e.what();
  }
  test::WriteFileText(File(), "<?xml version=\"1.0\"?><OTHER Port=\"31000\"/>");
  TConfigManager::Open();
  EXPECT_EQ(TConfigManager::ReadInteger("Port", 1), 31000);
  // Saving keeps the root element's name as it was found instead of renaming it to CONFIG.
  TConfigManager::WriteString("ProxyPort", "8080");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(File().c_str()));
  EXPECT_STREQ(doc.document_element().name(), "OTHER");
  EXPECT_STREQ(doc.document_element().attribute("ProxyPort").value(), "8080");
}

TEST_F(ConfigManagerTest, UnicodeValuesRoundTrip) {
  // Holds characters beyond ASCII as well as & and <, which XML must escape. Reopening forces the
  // value through the file.
  TConfigManager::WriteString("ProxyUser", "usuário ü & <x>");
  TConfigManager::Open();
  EXPECT_EQ(TConfigManager::ReadString("ProxyUser"), "usuário ü & <x>");
}

TEST_F(ConfigManagerTest, WritesNeverReuseALeftoverTemporaryFileOrFollowALink) {
  CreatePrivateDirectories(GetUserDataDir());
  test::TempDir elsewhere;
  const auto outside = elsewhere.Path() / "outside";
  test::WriteFileText(outside, "untouched");
  // What an earlier run (or another user) may have left under the names a writer could pick.
  for (const char* suffix : {".tmp", ".new"}) {
    std::filesystem::path leftover = File();
    leftover += suffix;
    test::WriteFileText(leftover, "old");
    chmod(leftover.c_str(), 0644);
  }
  std::filesystem::path link = File();
  // The literal form of a mkstemp template. A writer that opened this name as it stands would
  // follow the link and overwrite the outside file.
  link += ".XXXXXX";
  std::filesystem::create_symlink(outside, link);
  auto others = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GetUserDataDir()))
      n += entry.path() != File();
    return n;
  };
  // Counted after the leftovers are planted, so the later comparison notices a new temporary file.
  const int before = others();
  TConfigManager::WriteString("ProxyPass", "secret");
  struct stat st {};
  // lstat does not follow links, so the check below is about the configuration file itself and not
  // a target it points to.
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holding ProxyPass is private";
  EXPECT_EQ(test::ReadFileText(outside), "untouched");
  EXPECT_EQ(others(), before) << "no temporary file is left behind";
}

TEST(ConfigManagerSecrets, ProxyValuesAreShownMasked) {
  for (const char* key : {"ProxyPass", "ProxyUser", "ProxyHost", "ProxyPort", "ProxyAuth", "proxypass"}) {
    EXPECT_TRUE(TConfigManager::IsSecretKey(key)) << key;
    // The mask has eight stars although \"value\" has five letters, so it does not give away the
    // length. An empty value stays empty, which shows that nothing is set. The lower-case key
    // proves that case does not matter.
    EXPECT_EQ(TConfigManager::ShownValue(key, "value"), "********") << key;
    EXPECT_EQ(TConfigManager::ShownValue(key, ""), "") << key;
  }
  EXPECT_FALSE(TConfigManager::IsSecretKey("Port"));
  EXPECT_EQ(TConfigManager::ShownValue("Port", "26000"), "26000");
}

}  // namespace
}  // namespace velm
