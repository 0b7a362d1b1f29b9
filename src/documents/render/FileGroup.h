// File groups ("file_type" 7): PDF, image, text and TIFF files, unpacked and listed by the agent
// (documents/GroupMembers.h) and handed over as open descriptors (TJobFileGroupInfo::Members), that print
// as one document with its pages numbered across the members in list order. The members are file objects
// of whatever kinds are registered (a kind that is not fails with its "not available" text), each printing
// into the group's open document.
//
// Threads: the thread that prints the file, like every file object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "documents/FileBase.h"

namespace velm {

class TFileGroup : public TFileBase {
 public:
  // Makes the member file objects of the settings' members (a member of "file_type" 1 that the image
  // library cannot read is left out). Throws EPrinter with the members' own errors.
  TFileGroup(TJobFileInfo& info, TPrinter& device);
  ~TFileGroup() override;

  // The group pages (1-based, across the members) in one document: consecutive pages of one member print
  // as one run of that member (its range set to the run), a new page starts between runs. The job id of
  // a document this call began; 0 for one the caller began. A page outside the group fails with
  // "<file>: Invalid Page Range" and the document is dropped.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  // The sum of the members' page counts (computed once).
  std::int32_t GetPageCount() override;

 private:
  std::int32_t PageCountCache = 0;
  // The members' settings, in list order; each member file object refers to its settings, so these are
  // declared first and outlive the members.
  std::vector<std::unique_ptr<TJobFileInfo>> MemberInfos;
  std::vector<std::unique_ptr<TFileBase>> Members;
};

// Registers the group kind with the job file kinds. At start-up, before any job.
void RegisterGroupKind();

}  // namespace velm
