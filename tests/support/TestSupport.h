// Support shared by the tests: a private data directory per test, and helpers to run the agent.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velm {
class TCertificateStore;
}

namespace velm::test {

// One CA for the session certificates of every test in the process (made once: key generation is slow).
std::shared_ptr<const TCertificateStore> TestCAStore();

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points LOCALAPPDATA at a fresh directory and reopens the configuration store there; restores the
// previous value when it goes. The data directory itself is GetUserDataDir().
class ScopedDataDir {
 public:
  ScopedDataDir();
  ~ScopedDataDir();
  const std::filesystem::path& Base() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Result of running a program to its end.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs program with args and extra environment entries ("KEY=value"), collecting its output.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, int timeoutSeconds = 60);

// A program running in the background for the length of a test; killed (SIGKILL) if still running when the
// object goes. Standard output and error go to files in a private directory.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int Pid() const { return pid_; }
  bool Running();
  void Signal(int signal);
  // Waits for the end; returns the exit code (128 + signal when killed), or -1 on time-out.
  int Wait(int timeoutSeconds = 30);
  std::string Out() const;
  std::string Err() const;
  // Polls until predicate holds or the time-out passes.
  static bool WaitFor(const std::function<bool()>& predicate, int timeoutMs = 10000);

 private:
  TempDir dir_;
  int pid_ = -1;
  int exitCode_ = -1;
};

// The environment of an agent process confined to a temporary tree: HOME, LOCALAPPDATA, XDG_RUNTIME_DIR,
// the machine setting file (VELM_MACHINE_CONFIG, with InstallationDir pointing into the tree and a test
// VaultPassword), the system trust store and the Firefox policy file (VELM_SYSTEM_TRUST_ROOT =
// Root()/system-trust, VELM_FIREFOX_POLICY_FILE = Root()/firefox/policies/policies.json), the Chromium-family
// browsers' places (VELM_CHROMIUM_POLICY_ROOT = Root()/browsers: none installed), and no elevation,
// so that a run never touches the user's own data, the machine's trust stores or the instance lock.
class AgentEnvironment {
 public:
  AgentEnvironment();
  const std::filesystem::path& Root() const { return dir_.Path(); }
  std::filesystem::path Home() const { return Root() / "home"; }
  std::filesystem::path LocalAppData() const { return Root() / "appdata"; }
  std::filesystem::path RuntimeDir() const { return Root() / "runtime"; }
  std::filesystem::path InstallDir() const { return Root() / "install"; }
  std::filesystem::path MachineConfig() const { return Root() / "machine.config"; }
  // The data directory of the agent in this environment.
  std::filesystem::path DataDir() const;
  std::vector<std::string> Env() const;
  // Sets an attribute of the machine setting file.
  void SetMachineSetting(const std::string& key, const std::string& value);

 private:
  TempDir dir_;
};

std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

}  // namespace velm::test
