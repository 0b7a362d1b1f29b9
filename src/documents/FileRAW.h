// Raw printer data: the bytes of the file go to the selected printer as one raw document, unchanged, with
// the copies back to back.
#pragma once

#include "documents/FileBase.h"

namespace velm {

class TFileRAW : public TFileBase {
 public:
  using TFileBase::TFileBase;

  // Sends the file Copies times in one raw document and answers its job id. The file is streamed in
  // blocks, never held in memory whole, so a job of any size keeps memory flat. A write that makes no
  // progress fails with an EPrinter error (the document is abandoned) instead of spinning. Job runner.
  std::uint32_t Print() override;
  // Raw data has no pages: the whole file is printed.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override { return Print(); }
  std::int32_t GetPageCount() override { return 1; }
};

}  // namespace velm
