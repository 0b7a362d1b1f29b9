// The agent process: its server certificate trusted through its own CA, the real dispatcher behind an
// allowed site, and two users' agents where the second takes a system port and announces itself.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "server/ServerFixture.h"
#include "support/TestSupport.h"

namespace velm::test {
namespace {

// The port in the agent's "WebSocket server running on <port> (...)" line; 0 until it appears.
std::uint16_t RunningPort(const ChildProcess& agent) {
  static const std::regex line("WebSocket server running on ([0-9]+) \\(");
  std::smatch m;
  const std::string out = agent.Out();
  return std::regex_search(out, m, line) ? static_cast<std::uint16_t>(std::stoi(m[1])) : 0;
}

std::uint16_t WaitRunning(const ChildProcess& agent) {
  std::uint16_t port = 0;
  ChildProcess::WaitFor([&] { return (port = RunningPort(agent)) != 0; }, 120000);
  return port;
}

void ConfigurePort(const AgentEnvironment& env, std::uint16_t port) {
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='" + std::to_string(port) + "'/>");
}

std::vector<std::string> EnvFor(const AgentEnvironment& env, const std::string& user) {
  std::vector<std::string> vars = env.Env();
  vars.push_back("USER=" + user);
  return vars;
}

std::string Listing(std::uint16_t port, const std::string& caPem) {
  WsTestClient client(port);
  client.Handshake(caPem);
  client.Open("/getInstances", "http://localhost:8000");
  return client.ReadMessage().value_or("(closed)");
}

TEST(AgentServer, SecondUsersAgentTakesASystemPortAndAnnouncesItself) {
  AgentEnvironment first, second;
  const std::uint16_t port = FreePort();
  ConfigurePort(first, port);
  ConfigurePort(second, port);

  ChildProcess alice(VELM_EXECUTABLE, {}, EnvFor(first, "alice"));
  ASSERT_EQ(WaitRunning(alice), port) << alice.Out() << alice.Err();
  // The main instance accepts an announcement only from a process of the announced user: the second agent
  // runs as this test's user, under that user's name.
  const passwd* self = ::getpwuid(::geteuid());
  ASSERT_TRUE(self);
  const std::string secondUser = self->pw_name;
  ChildProcess bob(VELM_EXECUTABLE, {}, EnvFor(second, secondUser));
  const std::uint16_t bobPort = WaitRunning(bob);
  ASSERT_NE(bobPort, 0) << bob.Out() << bob.Err();
  ASSERT_NE(bobPort, port);

  const std::string caPem = ReadFileText(first.DataDir() / "ca" / "velmdebug_ca.cer");
  ASSERT_FALSE(caPem.empty());
  const std::string expected = "{\"instances\":[{\"user\":\"alice\",\"port\":" + std::to_string(port) +
                               "},{\"user\":\"" + secondUser + "\",\"port\":" + std::to_string(bobPort) +
                               "}]}";
  std::string listing;
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return (listing = Listing(port, caPem)) == expected; }, 30000))
      << listing;
  // The secondary instance lists nobody, not even itself. Each user's agent has a CA of its own.
  EXPECT_EQ(Listing(bobPort, ReadFileText(second.DataDir() / "ca" / "velmdebug_ca.cer")),
            "{\"instances\":[]}");

  for (ChildProcess* agent : {&alice, &bob}) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(30), 0) << agent->Out() << agent->Err();
  }
}

TEST(AgentServer, AllowedSiteReachesTheDispatcher) {
  AgentEnvironment env;
  ConfigurePort(env, 0);  // a system-chosen port: this agent is not the main instance
  WriteFileText(env.DataDir() / "allow_list", "localhost:8000\r\n");
  ChildProcess agent(VELM_EXECUTABLE, {}, EnvFor(env, "carol"));
  const std::uint16_t port = WaitRunning(agent);
  ASSERT_NE(port, 0) << agent.Out() << agent.Err();

  WsTestClient client(port);
  client.Handshake(ReadFileText(env.DataDir() / "ca" / "velmdebug_ca.cer"));
  client.Open("/", "http://localhost:8000");
  const std::optional<std::string> greeting = client.ReadMessage();
  ASSERT_TRUE(greeting);
  EXPECT_NE(greeting->find("\"connection\":\"CONNECTED\""), std::string::npos) << *greeting;
  client.SendText(R"({"id":"7","type":"ping","data":"{}"})");
  const std::optional<std::string> reply = client.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"id\":\"7\""), std::string::npos) << *reply;
  EXPECT_NE(reply->find("pong"), std::string::npos) << *reply;

  // An unknown site: the headless agent refuses it (nobody can answer) and logs why.
  WsTestClient stranger(port);
  stranger.Handshake();
  stranger.Open("/", "http://stranger.example");
  EXPECT_EQ(stranger.WaitClosed().code, 403);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30), 0);
  // Whatever was still queued (the request's end marker) may arrive; then the connection ends.
  EXPECT_TRUE(client.WaitClosed().dropped);
}

}  // namespace
}  // namespace velm::test
