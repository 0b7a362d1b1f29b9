// The members of a file group ("file_type" 7), made ready in the agent for the render worker: the group's
// ZIP archive unpacked into its member folder (the group file's folder, joined with its name without the
// last extension and "_files") and its "metadata.json" read and checked. The worker gets each member as an
// open descriptor and decodes it; nothing here reads a member's content.
//
// Bounds: at most 10,000 entries, a list of at most 4 MiB, and entries together no larger than the disk's
// free space (their declared sizes; an entry larger than declared fails), so an archive bomb stops
// before it fills the disk. Every entry stays inside the member folder (an absolute name, a ".." segment
// or a name met twice is refused).
//
// Threads: the thread that prints the job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velm {

class TGroupMembers {
 public:
  struct TMember {
    std::string Name;  // as the list names it
    std::string Path;  // in the member folder
    std::int32_t Type = 0;
  };

  // Unpacks and reads the list. Throws EPrinter with the group's texts: "Could not create the group file
  // folder", "Corrupted File range. Metadata file missing", "Corrupted File range. Metadata corrupt",
  // "Corrupted file range. <path> not found", "Invalid File Range. File <path> not supported".
  explicit TGroupMembers(const std::string& groupPath);
  // Removes the member folder.
  ~TGroupMembers();
  TGroupMembers(const TGroupMembers&) = delete;
  TGroupMembers& operator=(const TGroupMembers&) = delete;

  const std::vector<TMember>& Members() const { return Members_; }

 private:
  void Unpack(const std::string& groupPath);
  void ReadList();

  std::string Folder_;
  std::vector<TMember> Members_;
};

}  // namespace velm
