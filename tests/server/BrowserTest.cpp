// Headless Chromium against the agent: the CA installed by the agent's first start into the NSS database
// of a test HOME makes the server certificate trusted, a refused site sees the clean close 403, and an
// allowed one receives the greeting.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/HarUtils.h"
#include "server/ServerFixture.h"
#include "support/TestSupport.h"

namespace velm::test {
namespace {

TEST(Browser, ChromiumTrustsTheAgentAndGetsTheGreetingOnceAllowed) {
  AgentEnvironment env;
  const std::uint16_t port = FreePort();
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='" + std::to_string(port) + "'/>");
  std::vector<std::string> vars = env.Env();
  vars.push_back("USER=dana");

  ChildProcess agent(VELM_EXECUTABLE, {}, vars);
  const std::string running = "WebSocket server running on " + std::to_string(port) + " (";
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return agent.Out().find(running) != std::string::npos; }, 120000))
      << agent.Out() << agent.Err();
  ASSERT_TRUE(std::filesystem::exists(env.Home() / ".pki" / "nssdb")) << "the first start installs the CA";

  const std::string script = std::string(VELM_SOURCE_DIR) + "/tests/server/web/browser-check.js";
  const RunResult r =
      RunProgram("/usr/bin/node", {script, std::to_string(port), (env.DataDir() / "allow_list").string()},
                 {"HOME=" + env.Home().string()}, 180);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const nlohmann::json seen = nlohmann::json::parse(r.out.substr(r.out.find('{')));

  EXPECT_EQ(seen["certificateErrors"], nlohmann::json::array());
  const std::string origin = seen["origin"];
  EXPECT_EQ(origin.rfind("http://localhost:", 0), 0u) << origin;
  // Unknown site, nobody to ask: the page sees the agent's 403 as a clean close.
  EXPECT_EQ(seen["beforeAllowed"], (nlohmann::json{"open", "close 403 clean=true"})) << seen.dump();
  const std::string greeting = "{\"version\":\"" + GetVersion() + "\",\"connection\":\"CONNECTED\"}";
  EXPECT_EQ(seen["afterAllowed"], (nlohmann::json{"open", "message " + greeting, "close 1000 clean=true"}))
      << seen.dump();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30), 0);
}

}  // namespace
}  // namespace velm::test
