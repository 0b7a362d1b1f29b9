// A worker process of the agent (the render worker, the scanner worker): started with posix_spawn, its
// standard input one end of a new local socket pair, the descriptors it is given at 3, 4, ... and no other
// descriptor of the agent (a page's connection, the listening socket), so that what a worker decodes can
// reach nothing but what it was handed.
//
// Threads: one thread uses an object at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velm {

class TWorkerProcess {
 public:
  // Starts program with args (args[0] is the name it sees); fds[i] becomes the worker's descriptor 3 + i
  // (the caller keeps its own). Throws std::runtime_error with the system's reason when it cannot start.
  TWorkerProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<int>& fds);
  // Closes the socket (the worker's cancel), and kills a worker that has not ended within a second.
  ~TWorkerProcess();
  TWorkerProcess(const TWorkerProcess&) = delete;
  TWorkerProcess& operator=(const TWorkerProcess&) = delete;

  // The agent's end of the socket.
  int Socket() const { return socket_; }
  pid_t Pid() const { return pid_; }
  // Closes the agent's end (the worker's cancel); the worker is still waited for by Wait or the end.
  void CloseSocket();
  // Stops the worker at once (SIGKILL).
  void Kill();
  // The worker's wait status once it has ended within timeout; nothing while it runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // A worker program installed with this agent: beside the executable (a build tree), else in the
  // package's library folder.
  static std::filesystem::path Installed(const std::string& name);

 private:
  int socket_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace velm
