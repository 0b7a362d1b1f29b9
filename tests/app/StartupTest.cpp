// The agent binary started as a real process in a confined environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "app/CommandLine.h"
#include "app/main.h"
#include "config/ConfigManager.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::AgentEnvironment;
using test::ChildProcess;
using test::RunProgram;

std::string ConfigAttr(const AgentEnvironment& env, const char* key) {
  pugi::xml_document doc;
  if (!doc.load_file((env.DataDir() / "velmdebug.config").c_str())) return "<no file>";
  pugi::xml_attribute a = doc.document_element().attribute(key);
  return a ? a.value() : "<absent>";
}

// True while some process holds the instance lock of env.
bool LockHeld(const AgentEnvironment& env) {
  const auto path = env.RuntimeDir() / "tuniqueinstance_velm";
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

TEST(Startup, VersionShowsTheVersionAndStoresNothing) {
  AgentEnvironment env;
  auto r = RunProgram(VELM_EXECUTABLE, {"--Port=26000", "-v"}, env.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1.0.0.1\n");
  EXPECT_EQ(ConfigAttr(env, "Port"), "<no file>");
}

TEST(Startup, ConfigurationOptionsAreStoredListedAndExit) {
  AgentEnvironment env;
  auto r = RunProgram(VELM_EXECUTABLE, {"--Port=26000", "--verbose"}, env.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Configurations updated: \r\n\r\nPort=26000\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(ConfigAttr(env, "Port"), "26000");
  // Every file of the run lies under LOCALAPPDATA (and the private runtime directory).
  EXPECT_TRUE(
      std::filesystem::exists(env.LocalAppData() / ".shortcompany" / "velmdebug" / "velmdebug.config"));

  r = RunProgram(VELM_EXECUTABLE, {"--ProxyHost=proxy", "--ProxyPort=3128"}, env.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Configurations updated"), std::string::npos) << "no list without --verbose";
  EXPECT_EQ(ConfigAttr(env, "ProxyHost"), "proxy");
  r = RunProgram(VELM_EXECUTABLE, {"--ProxyHost=DELETE", "--verbose"}, env.Env());
  EXPECT_NE(r.out.find("ProxyHost<deleted>\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(ConfigAttr(env, "ProxyHost"), "<absent>");
  EXPECT_EQ(ConfigAttr(env, "ProxyPort"), "3128");
}

TEST(Startup, TheVerboseListMasksProxyValuesOnScreenAndInTheLog) {
  AgentEnvironment env;
  auto r = RunProgram(VELM_EXECUTABLE,
                      {"--ProxyPass=s3cret-pw", "--ProxyUser=alice", "--Port=26001", "--verbose"}, env.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ConfigAttr(env, "ProxyPass"), "s3cret-pw");
  EXPECT_NE(r.out.find("ProxyUser=********\r\nProxyPass=********\r\nPort=26001\r\n"), std::string::npos)
      << r.out;
  for (const std::string& shown : {r.out, r.err, test::ReadFileText(env.DataDir() / "events.log")}) {
    EXPECT_EQ(shown.find("s3cret-pw"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("alice"), std::string::npos) << shown;
  }
}

TEST(Startup, BadSettingsStopStartWithAClearErrorNamingThem) {
  AgentEnvironment env;
  std::filesystem::create_directories(env.DataDir());
  test::WriteFileText(env.DataDir() / "velmdebug.config",
                      "<CONFIG Port='0' PrintJobsWatcherMaxThreads='many'/>");
  auto r = RunProgram(VELM_EXECUTABLE, {}, env.Env());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("PrintJobsWatcherMaxThreads"), std::string::npos) << r.err;

  test::WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='0'");
  r = RunProgram(VELM_EXECUTABLE, {}, env.Env());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("velmdebug.config"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode < 128, true) << "an error exit, not a crash";
}

TEST(Startup, SecondInstanceExits200AndSignalsStopCleanly) {
  AgentEnvironment env;
  std::filesystem::create_directories(env.DataDir());
  test::WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='0'/>");
  ChildProcess first(VELM_EXECUTABLE, {}, env.Env());
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return LockHeld(env) || !first.Running(); }));
  ASSERT_TRUE(first.Running()) << first.Err();

  auto r = RunProgram(VELM_EXECUTABLE, {}, env.Env());
  EXPECT_EQ(r.exitCode, 200);
  EXPECT_EQ(r.out, "");
  r = RunProgram(VELM_EXECUTABLE, {"-q"}, env.Env());
  EXPECT_EQ(r.exitCode, 200);
  EXPECT_EQ(r.out, "Another instance of VELM DEBUG MODE is already running.\n");

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30), 0) << first.Err();
  EXPECT_FALSE(LockHeld(env));
}

TEST(Startup, AnotherUsersInstanceRunsBeside) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  AgentEnvironment mine, theirs;
  for (auto* env : {&mine, &theirs}) {
    std::filesystem::create_directories(env->DataDir());
    test::WriteFileText(env->DataDir() / "velmdebug.config", "<CONFIG Port='0'/>");
  }
  // The other user owns their whole tree and has no XDG_RUNTIME_DIR: the per-user fallback directory is used.
  RunProgram("/bin/chown", {"-R", "nobody:nogroup", theirs.Root().string()});
  std::filesystem::permissions(theirs.Root(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace);
  for (auto p = theirs.Root().parent_path(); p != p.root_path(); p = p.parent_path()) {
    if ((std::filesystem::status(p).permissions() & std::filesystem::perms::others_exec) ==
        std::filesystem::perms::none)
      GTEST_SKIP() << "the temporary directory is not reachable by another user";
  }
  ChildProcess first(VELM_EXECUTABLE, {}, mine.Env());
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return LockHeld(mine) || !first.Running(); }));
  auto env = theirs.Env();
  env.push_back("XDG_RUNTIME_DIR=");
  env.push_back("USER=nobody");
  ChildProcess other("/usr/bin/setpriv",
                     {"--reuid=nobody", "--regid=nogroup", "--clear-groups", VELM_EXECUTABLE}, env);
  usleep(1500000);
  EXPECT_TRUE(other.Running()) << other.Err();
  EXPECT_TRUE(first.Running());
  other.Signal(SIGTERM);
  first.Signal(SIGTERM);
  EXPECT_EQ(other.Wait(), 0) << other.Err();
  EXPECT_EQ(first.Wait(), 0) << first.Err();
}

TEST(Startup, ProcessorCountAndPortTruncation) {
  EXPECT_GE(TMainForm::AvailableProcessorCount(), 1);
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(TMainForm::AvailableProcessorCount(), 1);
  sched_setaffinity(0, sizeof saved, &saved);

  // The configured port keeps its low 16 bits; an unconvertible value keeps the default.
  test::ScopedDataDir data;
  const struct {
    const char* stored;
    std::uint16_t port;
  } ports[] = {{"26000", 26000}, {"70000", 4464}, {"-1", 65535}, {"0", 0}, {"abc", 25443}, {"", 25443}};
  for (const auto& c : ports) {
    TConfigManager::WriteString("Port", c.stored);
    EXPECT_EQ(TMainForm::ReadConfiguredPort(25443), c.port) << c.stored;
  }
  TConfigManager::WriteString("PrintJobsWatcherMaxThreads", "");
  EXPECT_EQ(TMainForm::ReadPrintJobsWatcherMaxThreads(), TMainForm::AvailableProcessorCount());
  TConfigManager::WriteString("PrintJobsWatcherMaxThreads", "3");
  EXPECT_EQ(TMainForm::ReadPrintJobsWatcherMaxThreads(), 3);
  TConfigManager::WriteString("PrintJobsWatcherMaxThreads", "3x");
  EXPECT_THROW(TMainForm::ReadPrintJobsWatcherMaxThreads(), std::runtime_error);
}

}  // namespace
}  // namespace velm
