// Headless Chromium and Firefox and the agent's own CA: trusted for wss://localhost, refused for any other
// name that its key might be used to sign.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "CertTestSupport.h"
#include "certs/Vault.h"
#include "server/ServerFixture.h"

namespace velm::test {
namespace {

void WriteKeyPem(const TCertificateEntry& entry, const std::filesystem::path& file) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(bio.get(), entry.privateKey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  WriteFileText(file, std::string(data, static_cast<std::size_t>(size)));
}

// openssl s_server on 127.0.0.1 presenting a certificate for names, signed by ca.
std::unique_ptr<ChildProcess> TlsServer(const TCertificateEntry& ca, const std::vector<std::string>& names,
                                        const std::filesystem::path& dir, std::uint16_t port) {
  const TCertificateEntry cert = IssueServerCertificate(ca, names);
  const auto certFile = dir / (names.front() + ".crt");
  const auto keyFile = dir / (names.front() + ".key");
  WriteFileText(certFile, CertificateToPem(cert.certificate.get()));
  WriteKeyPem(cert, keyFile);
  auto server = std::make_unique<ChildProcess>(
      "/usr/bin/openssl",
      std::vector<std::string>{"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                               certFile.string(), "-key", keyFile.string(), "-www"});
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return server->Out().find("ACCEPT") != std::string::npos; }, 30000))
      << server->Out() << server->Err();
  return server;
}

TEST(ConstrainedCABrowser, ChromiumTrustsItForLocalhostAndRefusesItsCertificateForAnotherName) {
  AgentEnvironment env;
  const std::uint16_t port = FreePort();
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='" + std::to_string(port) + "'/>");
  ChildProcess agent(VELM_EXECUTABLE, {}, env.Env());
  const std::string running = "WebSocket server running on " + std::to_string(port) + " (";
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return agent.Out().find(running) != std::string::npos; }, 120000))
      << agent.Out() << agent.Err();

  // The CA that the first start made and put into the test HOME's NSS databases is constrained...
  const TCertificateStore store = test::ReadOwnVault(env);
  const TCertificateEntry& ca = store.First();
  ASSERT_TRUE(HasNameConstraints(ca.certificate.get()));

  // ...and Chromium trusts the agent's wss://localhost through it.
  const std::string web = std::string(VELM_SOURCE_DIR) + "/tests/server/web/";
  const RunResult wss =
      RunProgram("/usr/bin/node",
                 {web + "browser-check.js", std::to_string(port), (env.DataDir() / "allow_list").string()},
                 {"HOME=" + env.Home().string()}, 180);
  ASSERT_EQ(wss.exitCode, 0) << wss.out << wss.err;
  const nlohmann::json agentSeen = nlohmann::json::parse(wss.out.substr(wss.out.find('{')));
  EXPECT_EQ(agentSeen["certificateErrors"], nlohmann::json::array());
  ASSERT_EQ(agentSeen["afterAllowed"].size(), 3u) << agentSeen.dump();
  EXPECT_EQ(agentSeen["afterAllowed"][0], "open") << agentSeen.dump();

  // Its key signs a certificate for another site (as anyone who reads the vault could): Chromium refuses
  // it, while the same key's localhost certificate on the same kind of server loads.
  TempDir dir;
  const std::uint16_t localPort = FreePort();
  const auto local = TlsServer(ca, {"localhost", "127.0.0.1"}, dir.Path(), localPort);
  const std::uint16_t otherPort = FreePort();
  const auto other = TlsServer(ca, {"bank.example", "127.0.0.1"}, dir.Path(), otherPort);
  const std::string localUrl = "https://localhost:" + std::to_string(localPort) + "/";
  const std::string otherUrl = "https://bank.example:" + std::to_string(otherPort) + "/";
  const RunResult r = RunProgram("/usr/bin/node", {web + "name-check.js", localUrl, otherUrl},
                                 {"HOME=" + env.Home().string()}, 180);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const nlohmann::json seen = nlohmann::json::parse(r.out.substr(r.out.find('{')));
  EXPECT_EQ(seen[localUrl], "loaded") << seen.dump();
  EXPECT_EQ(seen[otherUrl], "net::ERR_CERT_INVALID") << seen.dump();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30), 0);
}

// Preferences of a Firefox profile for a test: no first-run pages, no traffic of its own beyond loopback,
// and the test's other host names resolved to the loopback address.
constexpr const char* kFirefoxPrefs = R"(user_pref("network.dns.localDomains", "bank.example");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.trr.mode", 5);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("security.OCSP.enabled", 0);
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("dom.security.https_first", false);
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("browser.region.network.url", "");
user_pref("geo.provider.network.url", "");
)";

TEST(ConstrainedCABrowser, FirefoxTrustsItForLocalhostAndRefusesItsCertificateForAnotherName) {
  AgentEnvironment env;
  // A Firefox profile registered where the agent looks for them, so that its first start trusts the CA in
  // the profile's own certificate database.
  const std::filesystem::path firefox = env.Home() / ".mozilla/firefox";
  const std::filesystem::path profile = firefox / "test.default";
  std::filesystem::create_directories(profile);
  WriteFileText(firefox / "profiles.ini",
                "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                "Path=test.default\nDefault=1\n");
  WriteFileText(profile / "user.js", kFirefoxPrefs);

  const std::uint16_t port = FreePort();
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='" + std::to_string(port) + "'/>");
  ChildProcess agent(VELM_EXECUTABLE, {}, env.Env());
  const std::string running = "WebSocket server running on " + std::to_string(port) + " (";
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return agent.Out().find(running) != std::string::npos; }, 120000))
      << agent.Out() << agent.Err();
  ASSERT_TRUE(std::filesystem::exists(profile / "cert9.db")) << agent.Out();

  const TCertificateStore store = test::ReadOwnVault(env);
  const TCertificateEntry& ca = store.First();
  ASSERT_TRUE(HasNameConstraints(ca.certificate.get()));
  TempDir dir;
  const std::uint16_t localPort = FreePort();
  const auto local = TlsServer(ca, {"localhost", "127.0.0.1"}, dir.Path(), localPort);
  const std::uint16_t otherPort = FreePort();
  const auto other = TlsServer(ca, {"bank.example", "127.0.0.1"}, dir.Path(), otherPort);
  const std::string localUrl = "https://localhost:" + std::to_string(localPort) + "/";
  const std::string otherUrl = "https://bank.example:" + std::to_string(otherPort) + "/";

  const std::string web = std::string(VELM_SOURCE_DIR) + "/tests/server/web/";
  const RunResult r = RunProgram("/usr/bin/node",
                                 {web + "firefox-check.js", profile.string(), std::to_string(port),
                                  (env.DataDir() / "allow_list").string(), localUrl, otherUrl},
                                 {"HOME=" + env.Home().string()}, 240);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const nlohmann::json seen = nlohmann::json::parse(r.out.substr(r.out.find('{')));
  ASSERT_FALSE(seen["agent"].empty()) << seen.dump();
  EXPECT_EQ(seen["agent"][0], "open") << seen.dump();
  EXPECT_EQ(seen[localUrl], "loaded") << seen.dump();
  EXPECT_EQ(seen[otherUrl], "refused") << seen.dump();
  // The name itself reaches the loopback address: the refusal is the certificate's.
  EXPECT_EQ(seen["names"]["bank.example"], "loaded") << seen.dump();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30), 0);
}

}  // namespace
}  // namespace velm::test
