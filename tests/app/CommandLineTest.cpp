/*
 * Checks how arguments become flags and values, and how the configuration options among them reach
 * the stored configuration. A TCommandLine is built from a list of arguments, or by FromArgv from
 * an argv array and an input stream, and is then asked for its flags and values.
 * ApplyConfigurationOptions carries such values into TConfigManager and returns a line for each
 * change it made. The test that writes there creates its ScopedDataDir before the first write.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/CommandLine.h"
#include "config/ConfigManager.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(CommandLine, OptionsAnywhereShortAndLongCaseSensitive) {
  struct Case {
    std::vector<std::string> args;
    bool c, q, v, d, verbose;
  } cases[] = {
      {{}, false, false, false, false, false},
      {{"-c"}, true, false, false, false, false},
      {{"--reinstall-certificates"}, true, false, false, false, false},
      {{"x", "-q", "y"}, false, true, false, false, false},
      {{"--quiet"}, false, true, false, false, false},
      {{"--Port=1", "-v"}, false, false, true, false, false},
      {{"--version"}, false, false, true, false, false},
      {{"-d", "--verbose"}, false, false, false, true, true},
      {{"--debug"}, false, false, false, true, false},
      {{"-V", "-C", "--Version", "--Verbose", "-Q"}, false, false, false, false, false},
      {{"/params", "-c", "/endparams"}, true, false, false, false, false},
      {{"-verbose", "---v", "-"}, false, false, false, false, false},
  };
  // The joined arguments label a failure, since the rows share the same five expectations; the row
  // without arguments prints an empty label.
  for (const auto& t : cases) {
    TCommandLine cmd(t.args);
    std::string joined;
    for (auto& a : t.args) joined += a + " ";
    EXPECT_EQ(cmd.ReinstallCertificates(), t.c) << joined;
    EXPECT_EQ(cmd.Quiet(), t.q) << joined;
    EXPECT_EQ(cmd.Version(), t.v) << joined;
    EXPECT_EQ(cmd.Debug(), t.d) << joined;
    EXPECT_EQ(cmd.Verbose(), t.verbose) << joined;
  }
}

TEST(CommandLine, ValuesAreTheTextAfterTheFirstEquals) {
  TCommandLine cmd({"--ProxyHost=a=b", "--Port", "--ProxyUser=", "--proxypass=x"});
  EXPECT_EQ(cmd.Value("ProxyHost"), "a=b");
  EXPECT_EQ(cmd.Value("Port"), "");
  EXPECT_EQ(cmd.Value("ProxyUser"), "");
  EXPECT_EQ(cmd.Value("ProxyPass"), "");
}

TEST(CommandLine, AProxyPasswordComesFromStandardInputOrIsWipedFromTheArguments) {
  // argv as the process holds it: one block of texts, which ps and /proc show.
  std::string block = std::string("velm") + '\0' + "--ProxyPass=s3cret" + '\0' + "--ProxyUser=me" + '\0';
  // The offsets follow from the block: "velm" and its NUL take 5 bytes, "--ProxyPass=s3cret" and
  // its NUL take 19, so the third text starts at 24.
  std::vector<char*> argv = {block.data(), block.data() + 5, block.data() + 24};
  std::istringstream none;
  TCommandLine given = TCommandLine::FromArgv(3, argv.data(), none);
  EXPECT_EQ(given.Value("ProxyPass"), "s3cret");
  EXPECT_EQ(given.Value("ProxyUser"), "me");
  // Seven NULs are the six wiped letters of the password plus the terminator that was already
  // there. The length must not change, or the argument behind it would move.
  EXPECT_EQ(block,
            std::string("velm") + '\0' + "--ProxyPass=" + std::string(7, '\0') + "--ProxyUser=me" + '\0');

  std::string fromInput = "--ProxyPass=-";
  char* argvInput[] = {block.data(), fromInput.data()};
  std::istringstream input("pass word\r\nnext line\n");
  // A value of "-" reads one line from the stream: the inner space stays, the CR and LF go, and
  // the next line is not part of it.
  EXPECT_EQ(TCommandLine::FromArgv(2, argvInput, input).Value("ProxyPass"), "pass word");
  EXPECT_EQ(fromInput, "--ProxyPass=-");
}

TEST(CommandLine, ConfigurationOptionsInFixedOrderWithDelete) {
  test::ScopedDataDir data;
  TConfigManager::WriteString("ProxyHost", "old");
  TConfigManager::WriteString("ProxyAuth", "BASIC");
  TCommandLine cmd(
      {"--Port=26000", "--ProxyAuth=dElEtE", "--ProxyHost=DELETE", "--ProxyUser=me", "--proxyport=1"});
  const auto changes = ApplyConfigurationOptions(cmd);
  // The order is fixed by the function, not by the arguments: Port was given first and is reported
  // last. The user name is masked.
  EXPECT_EQ(changes, (std::vector<std::string>{"ProxyHost<deleted>", "ProxyUser=********",
                                               "ProxyAuth<deleted>", "Port=26000"}));
  EXPECT_EQ(TConfigManager::ReadString("ProxyHost", "absent"), "absent");
  EXPECT_EQ(TConfigManager::ReadString("ProxyAuth", "absent"), "absent");
  EXPECT_EQ(TConfigManager::ReadString("Port"), "26000");
  EXPECT_EQ(TConfigManager::ReadString("ProxyPort", "absent"), "absent");
  // Deleting an absent key still reports the line.
  EXPECT_EQ(ApplyConfigurationOptions(TCommandLine({"--ProxyPass=delete"})),
            (std::vector<std::string>{"ProxyPass<deleted>"}));
  EXPECT_TRUE(ApplyConfigurationOptions(TCommandLine({"--proxyhost=DELETE", "--Port="})).empty());
}

}  // namespace
}  // namespace velm
