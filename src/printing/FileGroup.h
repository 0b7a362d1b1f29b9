// File groups ("file_type" 7): a ZIP archive of PDF, image, text and TIFF files, listed in its
// "metadata.json", that prints as one print server document with its pages numbered across the members
// in list order. The members are file objects of whatever kinds are registered (a kind that is not fails
// with its "not available" text), each printing into the group's open document.
//
// Threads: the job runner's thread, like every file object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "printing/FileBase.h"

namespace velm {

class TFileGroup : public TFileBase {
 public:
  // Unpacks the archive into the member folder (the group file's folder, joined with its name without the
  // last extension and "_files") and makes the member file objects. Every entry stays inside the member
  // folder (an absolute name, a ".." segment or a name met twice is refused), and the entries together
  // may not hold more than the disk's free space. Throws EPrinter with the group's texts: "Could not
  // create the group file folder", "Corrupted File range. Metadata file missing", "Corrupted File range.
  // Metadata corrupt", "Corrupted file range. <path> not found", "Invalid File Range. File <path> not
  // supported", and the members' own errors.
  TFileGroup(TJobFileInfo& info, TPrinter& device);
  // Removes the member folder.
  ~TFileGroup() override;

  // The group pages (1-based, across the members) in one document: consecutive pages of one member print
  // as one run of that member (its range set to the run), a new page starts between runs. The job id of
  // a document this call began; 0 for one the caller began. A page outside the group fails with
  // "<file>: Invalid Page Range" and the document is dropped.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  // The sum of the members' page counts (computed once).
  std::int32_t GetPageCount() override;

 private:
  void Unpack();
  void MakeMembers();

  std::string MemberFolder;
  std::int32_t PageCountCache = 0;
  // The members' settings, in list order; each member file object refers to its settings, so these are
  // declared first and outlive the members.
  std::vector<std::unique_ptr<TJobFileInfo>> MemberInfos;
  std::vector<std::unique_ptr<TFileBase>> Members;
};

// Registers the group kind with the job file kinds. At start-up, before any job.
void RegisterGroupKind();

}  // namespace velm
