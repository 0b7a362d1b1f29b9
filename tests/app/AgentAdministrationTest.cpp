// The administration options of the agent's executable beside a running agent.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "server/ServerFixture.h"
#include "support/TestSupport.h"

namespace velm::test {
namespace {

// The port in the agent's "WebSocket server running on <port> (...)" line; 0 until it appears.
std::uint16_t WaitRunning(const ChildProcess& agent) {
  static const std::regex line("WebSocket server running on ([0-9]+) \\(");
  std::uint16_t port = 0;
  ChildProcess::WaitFor(
      [&] {
        std::smatch m;
        const std::string out = agent.Out();
        if (std::regex_search(out, m, line)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return port != 0;
      },
      120000);
  return port;
}

void ConfigurePort(const AgentEnvironment& env, std::uint16_t port) {
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='" + std::to_string(port) + "'/>");
}

// Opens a session from origin; true when the agent greets it, false when it refuses it.
bool Admitted(std::uint16_t port, const std::string& caPem, const std::string& origin) {
  WsTestClient client(port);
  client.Handshake(caPem);
  client.Open("/", origin);
  const std::optional<std::string> greeting = client.ReadMessage();
  return greeting && greeting->find("\"connection\":\"CONNECTED\"") != std::string::npos;
}

TEST(AgentAdministration, SiteAddedFromTheCommandLineIsAdmittedByTheRunningAgent) {
  AgentEnvironment env;
  ConfigurePort(env, 0);
  ChildProcess agent(VELM_EXECUTABLE, {}, env.Env());
  const std::uint16_t port = WaitRunning(agent);
  ASSERT_NE(port, 0) << agent.Out() << agent.Err();
  const std::string caPem = ReadFileText(env.DataDir() / "ca" / "velmdebug_ca.cer");

  const std::string origin = "https://kiosk.example:8443";
  EXPECT_FALSE(Admitted(port, caPem, origin));  // the headless agent refuses an unknown site

  const RunResult added = RunProgram(VELM_EXECUTABLE, {"--allow-site=" + origin + "/till"}, env.Env());
  EXPECT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("Added kiosk.example:8443 to the allowed sites"), std::string::npos) << added.out;
  EXPECT_TRUE(Admitted(port, caPem, origin)) << agent.Err();

  // A blocked wildcard refuses the rest of the domain; the allowed site keeps its more specific entry.
  const RunResult blocked = RunProgram(VELM_EXECUTABLE, {"--block-site=*.example:*"}, env.Env());
  EXPECT_EQ(blocked.exitCode, 0) << blocked.out << blocked.err;
  WsTestClient other(port);
  other.Handshake(caPem);
  other.Open("/", "https://other.example");
  EXPECT_EQ(other.WaitClosed().code, 403);
  EXPECT_TRUE(Admitted(port, caPem, origin));

  const RunResult refused = RunProgram(VELM_EXECUTABLE, {"--allow-site=https://bad host"}, env.Env());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("is not a site"), std::string::npos) << refused.err;

  const RunResult listed = RunProgram(VELM_EXECUTABLE, {"--list-sites"}, env.Env());
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(":\n  kiosk.example:8443\nBlocked sites ("), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(":\n  *.example:*\n"), std::string::npos) << listed.out;

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30), 0) << agent.Err();
}

}  // namespace
}  // namespace velm::test
