// Runs the helper programs of the trust stores (certutil, update-ca-certificates) without a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

struct TCommandResult {
  int exitCode = -1;   // 128 + signal when killed; -1 when it could not start
  std::string output;  // standard output and error together
};

// The first executable named name on PATH (then the usual system directories); empty when none.
std::filesystem::path FindProgram(const std::string& name);

// Runs program with args (no shell: arguments reach it as they are), standard input from /dev/null, and
// waits for its end; a program still running after timeoutSeconds is killed. Blocks the calling thread.
TCommandResult RunCommand(const std::filesystem::path& program, const std::vector<std::string>& args,
                          int timeoutSeconds = 60);

}  // namespace velm
