/*
 * Gives tests private directories and runs programs inside them. A SpawnVectors value holds the
 * argument and environment strings for both ways of starting a process: RunProgram blocks and
 * gathers output through pipes, while ChildProcess leaves the program running and sends its output
 * to files. An AgentEnvironment builds a directory tree and a settings file, and its Env() list is
 * what a caller passes to either of them. Directories are deleted by TempDir members, so a process
 * using one must end before its owner is destroyed.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "certs/CertificateAuthority.h"
#include "certs/CertificateStore.h"
#include "config/ConfigManager.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velm::test {

std::shared_ptr<const TCertificateStore> TestCAStore() {
  // The static initializer runs once even when threads race here; later calls share the same
  // store.
  static std::shared_ptr<const TCertificateStore> store = [] {
    auto s = std::make_shared<TCertificateStore>();
    TCertificateEntry ca = CreateCertificateAuthority(2048);
    s->Add(std::move(ca.certificate), std::move(ca.privateKey));
    return s;
  }();
  return store;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "velm-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so templ holds the real path only after this
  // call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedDataDir::ScopedDataDir() {
  if (const char* v = std::getenv("LOCALAPPDATA")) {
    // Copied before setenv, which may invalidate the pointer getenv returned. The separate flag
    // tells a variable that was set but empty from one that was unset.
    previous_ = v;
    hadPrevious_ = true;
  }
  // Must precede Open, so that the store is opened with the new directory in effect.
  setenv("LOCALAPPDATA", dir_.Path().c_str(), 1);
  TConfigManager::Open();
}

ScopedDataDir::~ScopedDataDir() {
  if (hadPrevious_) {
    setenv("LOCALAPPDATA", previous_.c_str(), 1);
  } else {
    unsetenv("LOCALAPPDATA");
  }
}

namespace {

// The argument and environment vectors of a new process: this process's environment with env's entries
// ("KEY=value") replacing those of the same key. The display of the session running the tests is left out
// unless env names one: a child agent runs headless whatever desktop the tests were started from.
struct SpawnVectors {
  SpawnVectors(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    // Pointers are taken only once argStore is complete, because growing the vector would move its
    // strings. For the same reason the stores must stay unchanged, and the object alive, until
    // posix_spawn returns.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
      envStore.emplace_back(entry);
    }
    for (const auto& kv : env) {
      // The key keeps its '=', so "HOME=/x" replaces "HOME=/root" but leaves "HOMEPAGE=..." alone.
      // When env repeats a key, the last entry wins.
      const auto key = kv.substr(0, kv.find('=') + 1);
      std::erase_if(envStore, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      envStore.push_back(kv);
    }
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;
};

}  // namespace

// Polls both pipes together, so a child filling one of them cannot stall while the other is being
// read. A program killed at the time-out is reported through its exit code, with the output read
// so far, not by an exception.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies dup2 makes at 1 and
  // 2 do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  SpawnVectors spawn(program, args, env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("Cannot start " + program + ": " + std::strerror(rc));
  }
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A time-out or an interrupted poll goes back to the deadline check, which recomputes the time
    // left.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, since a closed pipe with no data left may report only that; the read
      // then returns 0 and retires the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by SIGKILL (9) gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Output goes to files, so the child never blocks on a pipe nobody reads.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir_.Path() / "out").string(), err = (dir_.Path() / "err").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  SpawnVectors spawn(program, args, env);
  // The child must not inherit blocked signals of the test's threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The empty mask takes effect only with this flag set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, spawn.argv.data(), spawn.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("Cannot start " + program + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    // Reaps the killed child, before dir_ is removed with its output files.
    Wait(10);
  }
}

// Also reaps: waitpid yields a status only once, so it is kept in exitCode_ and later calls return
// from the first line. If waitpid fails, the code becomes 255.
bool ChildProcess::Running() {
  if (exitCode_ >= 0 || pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  exitCode_ = r == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : 255;
  return false;
}

void ChildProcess::Signal(int signal) {
  // Checking first avoids signalling a pid that was already reaped and may belong to another
  // process.
  if (Running()) kill(pid_, signal);
}

int ChildProcess::Wait(int timeoutSeconds) {
  WaitFor([this] { return !Running(); }, timeoutSeconds * 1000);
  // Asks again, so an exit just after the last poll still counts.
  return Running() ? -1 : exitCode_;
}

std::string ChildProcess::Out() const { return ReadFileText(dir_.Path() / "out"); }
std::string ChildProcess::Err() const { return ReadFileText(dir_.Path() / "err"); }

bool ChildProcess::WaitFor(const std::function<bool()>& predicate, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate is tested before the deadline, so it runs at least once even with a zero
  // time-out.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

AgentEnvironment::AgentEnvironment() {
  for (const auto& d : {Home(), LocalAppData(), RuntimeDir(), InstallDir()}) {
    std::filesystem::create_directories(d);
    // Owner-only access, which the XDG specification demands of the runtime directory.
    std::filesystem::permissions(d, std::filesystem::perms::owner_all);
  }
  SetMachineSetting("InstallationDir", InstallDir().string());
  // No scanner backend: a scanner request of a test never reaches the machine's scanners (tests of
  // scanning name a configuration of the SANE test backend instead).
  std::filesystem::create_directories(Root() / "no-scanners");
  std::ofstream(Root() / "no-scanners" / "dll.conf").flush();
  // The installed agent finds its vault password in the machine setting file; tests use their own.
  SetMachineSetting("VaultPassword", "test-vault-password");
}

std::filesystem::path AgentEnvironment::DataDir() const {
  return LocalAppData() / ".shortcompany" / "velmdebug";
}

std::vector<std::string> AgentEnvironment::Env() const {
  // The trust stores of the machine (system store, Firefox policy) and the browsers' policy folders are
  // moved into the tree as well, and elevation is never attempted: a run as root changes only the tree, a
  // run as a user asks nobody.
  return {"HOME=" + Home().string(),
          "LOCALAPPDATA=" + LocalAppData().string(),
          "XDG_RUNTIME_DIR=" + RuntimeDir().string(),
          "VELM_MACHINE_CONFIG=" + MachineConfig().string(),
          "VELM_SYSTEM_TRUST_ROOT=" + (Root() / "system-trust").string(),
          "VELM_FIREFOX_POLICY_FILE=" + (Root() / "firefox/policies/policies.json").string(),
          "VELM_CHROMIUM_POLICY_ROOT=" + (Root() / "browsers").string(),
          "VELM_ELEVATE_COMMAND=/bin/false",
          "SANE_CONFIG_DIR=" + (Root() / "no-scanners").string()};
}

void AgentEnvironment::SetMachineSetting(const std::string& key, const std::string& value) {
  pugi::xml_document doc;
  // On the first call there is no file, the document stays empty and a root is added below. Later
  // calls load and rewrite the file, so "VaultPassword" is added beside "InstallationDir".
  doc.load_file(MachineConfig().c_str());
  pugi::xml_node root = doc.document_element();
  if (!root) root = doc.append_child("CONFIG");
  pugi::xml_attribute a = root.attribute(key.c_str());
  if (!a) a = root.append_attribute(key.c_str());
  a.set_value(value.c_str());
  doc.save_file(MachineConfig().c_str());
}

// A file that cannot be opened reads as an empty string.
std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace velm::test
