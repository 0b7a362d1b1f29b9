// Files of any other kind ("generic" files): handed to the print server as they are, with the data type
// "AUTO", so that the server detects their type and converts them for the printer. A file is never opened
// with a desktop application: that would run whatever the file's handler runs, with the page's file.
//
// Threads: the thread that prints the file, like every file object.
#pragma once

#include "documents/FileRAW.h"

namespace velm {

class TFileGeneric : public TFileRAW {
 public:
  using TFileRAW::TFileRAW;

  // One print server job per copy, each streamed from the file; the id of every job but the last joins the
  // pass's answer here (NoteJob), the last is the result. A format the server cannot print fails
  // with the server's reason. The device's data type is restored afterwards.
  std::uint32_t Print() override;
};

// Registers the generic kind with the job file kinds. At start-up, before any job.
void RegisterGenericKind();

}  // namespace velm
