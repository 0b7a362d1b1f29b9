// The agent process itself: "-c" as a user with a test HOME, the first start, the start-up errors, and an
// unprivileged user who cannot renew the CA.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "CertTestSupport.h"
#include "certs/Vault.h"

namespace velm {
namespace {

using test::AgentEnvironment;
using test::ReadFileText;
using test::RunProgram;
using test::WriteFileText;

std::string Nickname(const std::filesystem::path& vault, const std::string& password) {
  const TCertificateStore store = ReadVault(vault, password);
  return test::CommonNameOf(store.First().certificate.get());
}

std::string CertutilList(const std::filesystem::path& db) {
  return RunProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string()}).out;
}

TEST(AgentCertificates, ReinstallOptionPutsTheCAWhereChromiumLooks) {
  AgentEnvironment env;
  for (int round = 0; round < 2; ++round) {
    const test::RunResult r = RunProgram(VELM_EXECUTABLE, {"-c"}, env.Env(), 120);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  const std::string nick = Nickname(env.InstallDir() / "vault.db", "test-vault-password");
  ASSERT_EQ(nick.rfind("VELM DEBUG MODE CA Root - ", 0), 0u) << nick;
  for (const auto& db : {env.Home() / ".pki/nssdb", env.Home() / ".local/share/pki/nssdb"}) {
    const std::string list = CertutilList(db);
    EXPECT_NE(list.find(nick), std::string::npos) << db << "\n" << list;
    EXPECT_EQ(list.find(nick), list.rfind(nick)) << "one copy after two runs";
    EXPECT_NE(list.find("C,,"), std::string::npos) << list;
  }
  EXPECT_TRUE(std::filesystem::exists(env.DataDir() / "ca" / "velmdebug_ca.cer"));
  EXPECT_FALSE(std::filesystem::exists(env.DataDir() / "tmp" / "velmdebug_server.cer"))
      << "-c issues no server certificate";
}

TEST(AgentCertificates, FirstStartCreatesInstallsAndIssuesTheServerCertificate) {
  AgentEnvironment env;
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='0'/>");
  WriteFileText(env.DataDir() / "san", "myhost.local\nnot a name\n");
  test::ChildProcess agent(VELM_EXECUTABLE, {}, env.Env());
  const auto serverCopy = env.DataDir() / "tmp" / "velmdebug_server.cer";
  ASSERT_TRUE(test::ChildProcess::WaitFor([&] { return std::filesystem::exists(serverCopy); }, 60000))
      << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  agent.Wait();

  const std::string nick = Nickname(env.InstallDir() / "vault.db", "test-vault-password");
  EXPECT_NE(CertutilList(env.Home() / ".pki/nssdb").find(nick), std::string::npos);
  // The issued certificate chains to the CA copy and carries the SAN list's usable line.
  const test::RunResult v = RunProgram(
      "/usr/bin/openssl", {"verify", "-CAfile", (env.DataDir() / "ca" / "velmdebug_ca.cer").string(),
                           "-purpose", "sslserver", "-verify_hostname", "myhost.local", serverCopy.string()});
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
}

TEST(AgentCertificates, StartUpErrorsAreClearAndStopTheAgent) {
  struct Case {
    const char* name;
    std::function<void(AgentEnvironment&)> prepare;
    std::vector<std::string> extraEnv;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"supplied file missing",
       [](AgentEnvironment& env) {
         std::filesystem::create_directories(env.DataDir());
         WriteFileText(env.DataDir() / "velmdebug.config",
                       "<CONFIG VaultFilePath='" + (env.Root() / "customer.pfx").string() + "'/>");
       },
       {},
       "does not exist!"},
      {"no vault password",
       [](AgentEnvironment& env) {
         WriteFileText(env.MachineConfig(), "<CONFIG InstallationDir='" + env.InstallDir().string() + "'/>");
       },
       {},
       "VaultPassword"},
      {"no legacy provider", [](AgentEnvironment&) {}, {"OPENSSL_MODULES=/nonexistent"}, "legacy provider"},
      // The vault that cannot be opened without the legacy cipher is not taken for a broken one.
      {"no legacy provider, existing vault",
       [](AgentEnvironment& env) {
         WriteVault(test::SharedTestCA(), env.InstallDir() / "vault.db", "test-vault-password");
       },
       {"OPENSSL_MODULES=/nonexistent"},
       "legacy provider"},
  };
  for (const Case& c : cases) {
    AgentEnvironment env;
    c.prepare(env);
    const auto vault = env.InstallDir() / "vault.db";
    const std::string before = std::filesystem::exists(vault) ? ReadFileText(vault) : "";
    std::vector<std::string> vars = env.Env();
    vars.insert(vars.end(), c.extraEnv.begin(), c.extraEnv.end());
    const test::RunResult r = RunProgram(VELM_EXECUTABLE, {"-c"}, vars, 120);
    EXPECT_NE(r.exitCode, 0) << c.name;
    EXPECT_LT(r.exitCode, 128) << c.name << ": an error exit, not a crash";
    EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << c.name << "\n" << r.out << r.err;
    if (before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(vault)) << c.name;
    } else {
      EXPECT_EQ(ReadFileText(vault), before) << c.name;
    }
  }
}

// The agent as the unprivileged user "nobody", the vault in a directory only root may write. Elevation is
// a recording script standing in for pkexec: it notes each call and does nothing.
class UnprivilegedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The executable must be reachable by nobody.
    if (RunProgram("/usr/bin/setpriv", {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                        "--clear-groups", "/usr/bin/test", "-x", VELM_EXECUTABLE})
            .exitCode != 0)
      GTEST_SKIP() << "the build directory is not reachable by nobody";
    env_ = std::make_unique<AgentEnvironment>();
    recorder_ = env_->Root() / "elevate";
    WriteFileText(recorder_, "#!/bin/sh\necho \"$@\" >> " + (env_->Root() / "elevations").string() + "\n");
    chmod(recorder_.c_str(), 0755);
    // Everything but the installation directory belongs to nobody.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env_->Root()))
      if (entry.path() != env_->InstallDir()) lchown(entry.path().c_str(), uid_, gid_);
    lchown(env_->Root().c_str(), uid_, gid_);
    chmod(env_->InstallDir().c_str(), 0755);
  }

  test::RunResult RunAsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                 "--clear-groups", VELM_EXECUTABLE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> vars = env_->Env();
    vars.push_back("VELM_ELEVATE_COMMAND=" + recorder_.string());
    return RunProgram("/usr/bin/setpriv", all, vars, 120);
  }

  std::string Elevations() { return ReadFileText(env_->Root() / "elevations"); }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<AgentEnvironment> env_;
  std::filesystem::path recorder_;
};

TEST_F(UnprivilegedAgent, AnExpiringCAThatCannotBeReplacedIsKeptAfterOneElevation) {
  const TCertificateEntry old = test::CAExpiringIn(14);
  const auto vault = env_->InstallDir() / "vault.db";
  WriteVault(old, vault, "test-vault-password");
  const std::string before = ReadFileText(vault);

  const test::RunResult r = RunAsNobody({"-c"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Elevations(), std::string(VELM_EXECUTABLE) + " -c\n") << "exactly one elevated run";
  EXPECT_EQ(ReadFileText(vault), before) << "the old vault stays";
  const std::string nick = test::CommonNameOf(old.certificate.get());
  EXPECT_NE(CertutilList(env_->Home() / ".pki/nssdb").find(nick), std::string::npos)
      << "the user's own stores need no rights";
  EXPECT_NE(ReadFileText(env_->DataDir() / "events.log").find("could not be renewed"), std::string::npos);
}

TEST_F(UnprivilegedAgent, AMissingVaultInARootDirectoryAsksOnceThenReportsTheFile) {
  const test::RunResult r = RunAsNobody({"-c"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(Elevations(), std::string(VELM_EXECUTABLE) + " -c\n");
  // The file error passes through as it is.
  EXPECT_NE((r.out + r.err)
                .find("Unable to open " + (env_->InstallDir() / "vault.db").string() +
                      ": No such file or directory"),
            std::string::npos)
      << r.out << r.err;
}

}  // namespace
}  // namespace velm
