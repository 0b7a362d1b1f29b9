// Support shared by the tests: a private data directory per test, and helpers to run the agent.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm::test {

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

std::string ReadFileText(const std::filesystem::path& path);
void WriteFileText(const std::filesystem::path& path, const std::string& text);

}  // namespace velm::test
