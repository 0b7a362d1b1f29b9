// A job file made ready for the render worker, in the agent: an office document converted to PDF by the
// office suite (a process of its own; a document with an open password opens with the job's), a file group's
// members unpacked. Each pass then renders in a worker of its own (RenderClient.h), which gets the
// files as open descriptors.
//
// Threads: the thread that prints the job.
#pragma once

#include <memory>
#include <string>

#include "documents/FileBase.h"
#include "documents/GroupMembers.h"
#include "documents/RenderClient.h"

namespace velm {

class TRenderInput {
 public:
  // Throws EPrinter: "<file>: The document is protected by a password" (an encrypted office document and
  // no password in the job), the file group's errors.
  explicit TRenderInput(TJobFileInfo& info);
  // Removes what was made (the converted document, the group's members).
  ~TRenderInput();
  TRenderInput(const TRenderInput&) = delete;
  TRenderInput& operator=(const TRenderInput&) = delete;

  // Renders one pass (1, or 2 for the second pass of a manual duplex file) for the printer of ticket. The
  // first pass of an office document converts it (with the job's decrypted password); throws the office
  // suite's errors.
  TRenderedPass Render(const TPrinterTicket& ticket, int pass, const TRenderLimits& limits);

 private:
  // Has the office suite convert an office document, once for every pass.
  void ConvertOnce();

  TJobFileInfo& info_;
  // The file the worker reads: the job file, or the office suite's PDF of it.
  std::string dataPath_;
  // The office conversion's private folder; empty until the conversion begins.
  std::string workDir_;
  std::unique_ptr<TGroupMembers> group_;
};

}  // namespace velm
