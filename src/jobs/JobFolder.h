// The private folder of one print job ("pfg" + 32 hexadecimal digits under the temporary folder, 0700),
// into which its files are unpacked. Every name written into it is confined to it: absolute names, ".."
// segments and links are refused, so a page can never make the agent write elsewhere. The folder is held
// with a shared lock (flock) on it for its life, so that the folders of a killed agent can be told from
// those of a running one.
#pragma once

#include <filesystem>
#include <string>

namespace velm {

class TJobFolder {
 public:
  // Creates a new folder under base (the system's temporary folder by default). Throws on failure.
  explicit TJobFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  // Removes the folder and everything in it.
  ~TJobFolder();
  TJobFolder(const TJobFolder&) = delete;
  TJobFolder& operator=(const TJobFolder&) = delete;

  // Full path, without a trailing separator.
  const std::string& Path() const { return path_; }
  // Whether name is a relative name that stays inside the folder: not empty, not absolute, no "." or ".."
  // segment, no empty segment.
  static bool IsConfinedName(const std::string& name);
  // Creates (or truncates) the file name inside the folder, 0600, creating sub-folders (0700) on the way;
  // a link anywhere on the way is refused. Returns the open descriptor (the caller closes it). Throws
  // std::runtime_error with the refusal or the system's reason.
  int CreateFile(const std::string& name) const;
  // Removes everything now (idempotent; failures are ignored: the folder is temporary anyway).
  void Remove();

 private:
  std::string path_;
  bool removed_ = false;
  int lock_ = -1;  // the folder itself, open and locked while the folder lives
};

// Removes the job folders under base that belong to this user and that no running agent holds (left
// behind by an agent that was killed); returns how many. Called once at start.
int RemoveStaleJobFolders(const std::filesystem::path& base = std::filesystem::temp_directory_path());

// The refusal text of a name that leaves the job folder.
std::string ConfinementError(const std::string& name);

}  // namespace velm
