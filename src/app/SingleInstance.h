// One running instance per user session: an exclusive lock on a file in the user's runtime directory,
// named after the identity text. The lock dies with the process, so a crash never blocks the next start.
#pragma once

#include <filesystem>
#include <string>

namespace velm {

class TSingleInstance {
 public:
  // identity: "tuniqueinstance_" followed by the executable's file name.
  explicit TSingleInstance(std::string identity);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // Takes the lock when no other instance holds it; false when one is running. Throws std::runtime_error
  // when the lock file cannot be created.
  bool TryRegister();
  const std::filesystem::path& LockPath() const { return path_; }

  static std::string DefaultIdentity();
  // XDG_RUNTIME_DIR, else a private per-user directory under the temporary directory.
  static std::filesystem::path RuntimeDirectory();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velm
