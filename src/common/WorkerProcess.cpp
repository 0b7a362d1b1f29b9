/*
 * Starts a child process that talks to its parent over a socket pair, and later ends and reaps it.
 * The constructor prepares the descriptors, spawns the program and keeps one socket end. Wait
 * polls for the exit and stores the result in status_, which tells Kill and the destructor that
 * the pid is no longer theirs to signal.
 */
#include "common/WorkerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/HarUtils.h"

extern char** environ;

namespace velm {

namespace fs = std::filesystem;

TWorkerProcess::TWorkerProcess(const fs::path& program, const std::vector<std::string>& args,
                               const std::vector<int>& fds) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  socket_ = ends[0];
  // The given descriptors are first copied above every target number, so that moving one into place never
  // overwrites another that is still to be moved.
  const int above = 3 + static_cast<int>(fds.size());
  std::vector<int> staged;
  auto closeStaged = [&] {
    for (int fd : staged) ::close(fd);
    ::close(ends[1]);
  };
  for (int fd : fds) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (copy < 0) {
      // Saved first, because the close calls may change errno.
      const int error = errno;
      closeStaged();
      ::close(socket_);
      throw std::runtime_error(std::string("dup: ") + std::strerror(error));
    }
    staged.push_back(copy);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves its target without close-on-exec, so these descriptors survive into the worker.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  for (std::size_t i = 0; i < staged.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, staged[i], 3 + static_cast<int>(i));
  // File actions run in order: the staged copies, all at above or higher, are closed only after
  // use. With two fds above is 5, and the worker keeps 0 to 4.
  posix_spawn_file_actions_addclosefrom_np(&actions, above);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the worker's end, or reading socket_ would never report end
  // of stream after the worker exits.
  closeStaged();
  if (spawned != 0) {
    // A throwing constructor runs no destructor, so the socket is closed here.
    pid_ = -1;
    ::close(socket_);
    socket_ = -1;
    throw std::runtime_error(program.string() + " did not start: " + std::strerror(spawned));
  }
}

TWorkerProcess::~TWorkerProcess() {
  if (socket_ >= 0) ::close(socket_);
  if (pid_ <= 0 || status_) return;
  if (!Wait(std::chrono::seconds(1))) {
    Kill();
    Wait(std::chrono::hours(1));
  }
}

void TWorkerProcess::CloseSocket() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void TWorkerProcess::Kill() {
  // Once reaped, the pid may belong to another process, hence the status_ check.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// Checks at least once, so a zero timeout is a plain poll; later calls return the remembered
// status.
std::optional<int> TWorkerProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // An error other than an interruption also ends the wait, recorded as status 0.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      status_ = done == pid_ ? status : 0;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

fs::path TWorkerProcess::Installed(const std::string& name) {
  const fs::path folder = GetExecutablePath().parent_path();
  std::error_code ec;
  if (fs::is_regular_file(folder / name, ec)) return folder / name;
  // For an executable in /usr/bin this gives a folder under /usr/lib; whether the file exists
  // there is not checked.
  return folder.parent_path() / "lib" / LowerAscii(GetBranding().InternalName) / name;
}

}  // namespace velm
