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

// The common name of the CA in env's own vault.
std::string OwnNickname(const AgentEnvironment& env) {
  return test::CommonNameOf(test::ReadOwnVault(env).First().certificate.get());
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
  const std::string nick = OwnNickname(env);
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

  const std::string nick = OwnNickname(env);
  EXPECT_NE(CertutilList(env.Home() / ".pki/nssdb").find(nick), std::string::npos);
  // The issued certificate chains to the CA copy and carries the SAN list's usable line.
  const test::RunResult v = RunProgram(
      "/usr/bin/openssl", {"verify", "-CAfile", (env.DataDir() / "ca" / "velmdebug_ca.cer").string(),
                           "-purpose", "sslserver", "-verify_hostname", "myhost.local", serverCopy.string()});
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
}

// Starts the agent in env until it has written its server certificate copy, then stops it.
void StartAndStop(const AgentEnvironment& env) {
  const auto serverCopy = env.DataDir() / "tmp" / "velmdebug_server.cer";
  std::filesystem::remove(serverCopy);
  test::ChildProcess agent(VELM_EXECUTABLE, {}, env.Env());
  ASSERT_TRUE(test::ChildProcess::WaitFor([&] { return std::filesystem::exists(serverCopy); }, 60000))
      << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  agent.Wait();
}

TEST(AgentCertificates, AnUnconstrainedGeneratedCAIsReplacedAndReinstalledOnce) {
  AgentEnvironment env;
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='0'/>");
  const TCertificateEntry old = test::UnconstrainedCA();
  test::WriteOwnVault(env, old, "own password");

  StartAndStop(env);
  const TCertificateStore replaced = test::ReadOwnVault(env);
  const X509* ca = replaced.First().certificate.get();
  EXPECT_NE(X509_cmp(ca, old.certificate.get()), 0);
  EXPECT_TRUE(HasNameConstraints(ca));
  const std::string nick = test::CommonNameOf(ca);
  for (const auto& db : {env.Home() / ".pki/nssdb", env.Home() / ".local/share/pki/nssdb"})
    EXPECT_NE(CertutilList(db).find(nick), std::string::npos) << db << " holds the new CA";
  const auto caCopy = env.DataDir() / "ca" / "velmdebug_ca.cer";
  EXPECT_EQ(test::OpenSslVerify(caCopy, env.DataDir() / "tmp" / "velmdebug_server.cer", "localhost"), "");

  // Replaced once: the next start keeps the constrained CA.
  StartAndStop(env);
  EXPECT_EQ(OwnNickname(env), nick);
}

TEST(AgentCertificates, ReinstallingMakesACAThatCoversANewSanListName) {
  AgentEnvironment env;
  std::filesystem::create_directories(env.DataDir());
  WriteFileText(env.DataDir() / "velmdebug.config", "<CONFIG Port='0'/>");
  ASSERT_EQ(RunProgram(VELM_EXECUTABLE, {"-c"}, env.Env(), 120).exitCode, 0);
  const std::string first = OwnNickname(env);

  // A start with a name the CA does not cover leaves it out and keeps the CA.
  WriteFileText(env.DataDir() / "san", "newhost.test\n");
  StartAndStop(env);
  const auto serverCopy = env.DataDir() / "tmp" / "velmdebug_server.cer";
  EXPECT_EQ(OwnNickname(env), first);
  EXPECT_NE(test::OpenSslVerify(env.DataDir() / "ca" / "velmdebug_ca.cer", serverCopy, "newhost.test"), "");

  // "-c" replaces the CA by one that covers it and installs that; the next start includes the name.
  const test::RunResult r = RunProgram(VELM_EXECUTABLE, {"-c"}, env.Env(), 120);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string second = OwnNickname(env);
  EXPECT_NE(second, first);
  const std::string list = CertutilList(env.Home() / ".pki/nssdb");
  EXPECT_NE(list.find(second), std::string::npos) << list;
  EXPECT_EQ(list.find(first), std::string::npos) << "the replaced CA left the store\n" << list;
  StartAndStop(env);
  const auto caCopy = env.DataDir() / "ca" / "velmdebug_ca.cer";
  EXPECT_EQ(test::OpenSslVerify(caCopy, serverCopy, "newhost.test"), "");
  EXPECT_EQ(test::OpenSslVerify(caCopy, serverCopy, "localhost"), "");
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
      {"no vault password for a supplied vault",
       [](AgentEnvironment& env) {
         std::filesystem::create_directories(env.DataDir());
         WriteFileText(env.DataDir() / "velmdebug.config",
                       "<CONFIG VaultFilePath='" + (env.InstallDir() / "vault.db").string() + "'/>");
         WriteFileText(env.MachineConfig(), "<CONFIG/>");
       },
       {},
       "VaultPassword"},
      {"no legacy provider", [](AgentEnvironment&) {}, {"OPENSSL_MODULES=/nonexistent"}, "legacy provider"},
      // The vault that cannot be opened without the legacy cipher is not taken for a broken one.
      {"no legacy provider, existing vault",
       [](AgentEnvironment& env) { test::WriteOwnVault(env, test::SharedTestCA(), "own password"); },
       {"OPENSSL_MODULES=/nonexistent"},
       "legacy provider"},
  };
  for (const Case& c : cases) {
    AgentEnvironment env;
    c.prepare(env);
    const auto vault = test::OwnVault(env);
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

// The agent as the unprivileged user "nobody", its settings naming a vault in a directory only root may
// write. Elevation is a recording script standing in for pkexec: it notes each call and does nothing.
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
    UserConfig(SharedVaultConfig(""));
  }

  // A configuration that names the vault in the root-owned directory, with further attributes.
  std::string SharedVaultConfig(const std::string& attributes) const {
    return "<CONFIG VaultFilePath='" + (env_->InstallDir() / "vault.db").string() + "' " + attributes + "/>";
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
  // The user's data directory with the given configuration, all of it nobody's.
  void UserConfig(const std::string& xml) {
    std::filesystem::create_directories(env_->DataDir());
    WriteFileText(env_->DataDir() / "velmdebug.config", xml);
    for (auto p = env_->DataDir() / "velmdebug.config"; p != env_->Root(); p = p.parent_path())
      lchown(p.c_str(), uid_, gid_);
  }
  // What the recorder notes for one elevated "-c": the user and the data directory go along explicitly.
  std::string OneElevation() const {
    return std::string(VELM_EXECUTABLE) + " -c --for-uid=" + std::to_string(uid_) +
           " --data-dir=" + env_->DataDir().string() + "/\n";
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<AgentEnvironment> env_;
  std::filesystem::path recorder_;
};

TEST_F(UnprivilegedAgent, AnExpiringCAThatCannotBeReplacedIsKeptAfterOneElevation) {
  const TCertificateEntry old = test::CAExpiringIn(14);
  const auto vault = env_->InstallDir() / "vault.db";
  WriteVault(old, vault, "test-vault-password", 0644);  // as an installation writes it
  const std::string before = ReadFileText(vault);

  const test::RunResult r = RunAsNobody({"-c"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Elevations(), OneElevation()) << "exactly one elevated run";
  EXPECT_EQ(ReadFileText(vault), before) << "the old vault stays";
  const std::string nick = test::CommonNameOf(old.certificate.get());
  EXPECT_NE(CertutilList(env_->Home() / ".pki/nssdb").find(nick), std::string::npos)
      << "the user's own stores need no rights";
  EXPECT_NE(ReadFileText(env_->DataDir() / "events.log").find("could not be replaced"), std::string::npos);
}

TEST_F(UnprivilegedAgent, AMissingVaultInARootDirectoryAsksOnceThenReportsTheFile) {
  const test::RunResult r = RunAsNobody({"-c"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(Elevations(), OneElevation());
  // The file error passes through as it is.
  EXPECT_NE((r.out + r.err)
                .find("Unable to open " + (env_->InstallDir() / "vault.db").string() +
                      ": No such file or directory"),
            std::string::npos)
      << r.out << r.err;
}

TEST_F(UnprivilegedAgent, AStartAsksOnceWhenTheElevatedRunDidNotHelp) {
  // The start loads the CA twice (listener and connections); the renewal is asked for once.
  WriteVault(test::CAExpiringIn(14), env_->InstallDir() / "vault.db", "test-vault-password", 0644);
  UserConfig(SharedVaultConfig("Port='0'"));
  std::vector<std::string> vars = env_->Env();
  vars.push_back("VELM_ELEVATE_COMMAND=" + recorder_.string());
  test::ChildProcess agent("/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                            "--clear-groups", VELM_EXECUTABLE},
                           vars);
  const auto serverCopy = env_->DataDir() / "tmp" / "velmdebug_server.cer";
  ASSERT_TRUE(test::ChildProcess::WaitFor([&] { return std::filesystem::exists(serverCopy); }, 60000))
      << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  agent.Wait();
  EXPECT_EQ(Elevations(), OneElevation());
}

TEST_F(UnprivilegedAgent, AnExecutableTheUserCanChangeIsNeverRunAsRoot) {
  const auto bin = env_->Root() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(VELM_EXECUTABLE, bin / "velm");
  lchown(bin.c_str(), uid_, gid_);
  lchown((bin / "velm").c_str(), uid_, gid_);
  std::vector<std::string> vars = env_->Env();
  vars.push_back("VELM_ELEVATE_COMMAND=" + recorder_.string());
  const test::RunResult r = RunProgram("/usr/bin/setpriv",
                                       {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                        "--clear-groups", (bin / "velm").string(), "-c"},
                                       vars, 120);
  EXPECT_NE(r.exitCode, 0) << "the vault could not be made";
  EXPECT_EQ(Elevations(), "") << "nothing ran as root";
  EXPECT_NE(ReadFileText(env_->DataDir() / "events.log").find("must not run as root"), std::string::npos);
}

TEST_F(UnprivilegedAgent, TheElevatedRunWorksWithTheSettingsOfTheUserItWasAskedFor) {
  // The user's own settings name a vault of their choice; the root run (pkexec gave it root's environment)
  // must create that one, change no browser database of root's and write nothing into the user's directory.
  UserConfig("<CONFIG VaultFilePath='" + (env_->InstallDir() / "custom" / "vault.db").string() + "'/>");
  const auto rootHome = env_->Root() / "roothome";
  std::filesystem::create_directories(rootHome);
  std::vector<std::string> vars;
  for (const std::string& v : env_->Env())
    if (v.rfind("HOME=", 0) != 0 && v.rfind("LOCALAPPDATA=", 0) != 0) vars.push_back(v);
  vars.push_back("HOME=" + rootHome.string());
  vars.push_back("PKEXEC_UID=" + std::to_string(uid_));
  const test::RunResult r = RunProgram(
      VELM_EXECUTABLE,
      {"-c", "--for-uid=" + std::to_string(uid_), "--data-dir=" + env_->DataDir().string() + "/"}, vars, 120);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(env_->InstallDir() / "custom" / "vault.db"));
  EXPECT_FALSE(std::filesystem::exists(env_->InstallDir() / "vault.db"));
  EXPECT_FALSE(std::filesystem::exists(rootHome / ".pki"));
  EXPECT_FALSE(std::filesystem::exists(rootHome / ".local/share/pki"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_->DataDir())) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, uid_) << entry.path() << " was made by root";
  }

  // An identity that pkexec does not confirm is ignored: the run uses its own (root's) settings.
  vars.back() = "PKEXEC_UID=" + std::to_string(uid_ + 1);
  std::filesystem::remove_all(env_->InstallDir() / "custom");
  RunProgram(VELM_EXECUTABLE,
             {"-c", "--for-uid=" + std::to_string(uid_), "--data-dir=" + env_->DataDir().string()}, vars,
             120);
  EXPECT_FALSE(std::filesystem::exists(env_->InstallDir() / "custom" / "vault.db"));
}

// The first user (root here) and a second real user (nobody), each with a CA of their own: the second can
// read neither the first's key nor its password, even where the first's data folder is open to others, and
// what the second's CA signs for localhost is refused by the first's trust. Nothing goes machine-wide.
TEST_F(UnprivilegedAgent, AnotherUserCannotReadTheKeyNorSignForThisUsersBrowsers) {
  AgentEnvironment first;
  const test::RunResult installed = RunProgram(VELM_EXECUTABLE, {"-c"}, first.Env(), 120);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  // A home that others may look into: only the agent's own modes keep the key.
  for (auto dir = first.DataDir(); dir != first.Root().parent_path(); dir = dir.parent_path())
    chmod(dir.c_str(), 0755);
  const auto firstCA = first.DataDir() / "ca" / "velmdebug_ca.cer";
  const std::string password = test::OwnVaultPasswordOf(first);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(ReadFileText(first.MachineConfig()).find(password), std::string::npos);
  auto asNobody = [&](const std::vector<std::string>& command) {
    std::vector<std::string> all{"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                 "--clear-groups"};
    all.insert(all.end(), command.begin(), command.end());
    return RunProgram("/usr/bin/setpriv", all, {}, 60);
  };
  ASSERT_EQ(asNobody({"/bin/ls", first.DataDir().string()}).exitCode, 0) << "the data folder is open";
  for (const auto& secret : {first.DataDir() / "ca" / "vault.db", first.DataDir() / "velmdebug.config"}) {
    const test::RunResult read = asNobody({"/bin/cat", secret.string()});
    EXPECT_NE(read.exitCode, 0) << secret << " is readable by another user";
    EXPECT_EQ(read.out, "") << secret;
  }

  // The second user's agent makes its own CA and issues its server certificate with it.
  UserConfig("<CONFIG Port='0'/>");
  std::vector<std::string> vars = env_->Env();
  vars.push_back("VELM_ELEVATE_COMMAND=" + recorder_.string());
  test::ChildProcess agent("/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                            "--clear-groups", VELM_EXECUTABLE},
                           vars);
  const auto serverCopy = env_->DataDir() / "tmp" / "velmdebug_server.cer";
  ASSERT_TRUE(test::ChildProcess::WaitFor([&] { return std::filesystem::exists(serverCopy); }, 60000))
      << agent.Out() << agent.Err();
  agent.Signal(SIGTERM);
  agent.Wait();
  EXPECT_EQ(Elevations(), "") << "nothing to ask root for";
  const auto secondCA = env_->DataDir() / "ca" / "velmdebug_ca.cer";
  EXPECT_NE(ReadFileText(secondCA), ReadFileText(firstCA));
  EXPECT_EQ(test::OpenSslVerify(secondCA, serverCopy, "localhost"), "") << "its own trust accepts it";
  const std::string refused = test::OpenSslVerify(firstCA, serverCopy, "localhost");
  EXPECT_NE(refused.find("unable to get local issuer certificate"), std::string::npos) << refused;
  // The first user's browser database knows only the first user's CA.
  const std::string firstList = CertutilList(first.Home() / ".pki/nssdb");
  EXPECT_NE(firstList.find(OwnNickname(first)), std::string::npos) << firstList;
  EXPECT_EQ(firstList.find(OwnNickname(*env_)), std::string::npos) << firstList;
  for (const AgentEnvironment* env : {&first, env_.get()}) {
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(env->Root() / "system-trust/usr/local/share/ca-certificates", ec) ||
                !std::filesystem::exists(env->Root() / "system-trust/usr/local/share/ca-certificates"))
        << "a user's CA went machine-wide";
    EXPECT_FALSE(std::filesystem::exists(env->Root() / "firefox/policies/policies.json"));
  }
}

}  // namespace
}  // namespace velm
