#include "documents/FileGeneric.h"

#include <unistd.h>

#include <algorithm>

#include "printing/CopyLimits.h"
#include "printing/HarPrinters.h"

namespace velm {

std::uint32_t TFileGeneric::Print() {
  const std::int32_t copies = std::max(1, FileInfo.Copies);
  {
    std::uint64_t start = 0, size = 0;
    const int fd = OpenFileData(FileInfo, start, size);
    ::close(fd);
    CheckCopies(copies, size, /*jobPerCopy=*/true);
  }
  const std::string dataType = Device.DataType;
  // TFileRAW sends Copies back to back in one document; here each copy is a job of its own.
  FileInfo.Copies = 1;
  Device.DataType = "AUTO";
  auto restore = [&] {
    FileInfo.Copies = copies;
    Device.DataType = dataType;
  };
  std::uint32_t jobId = 0;
  try {
    for (std::int32_t copy = 0; copy < copies; ++copy) {
      if (copy > 0) NoteJob(jobId);
      jobId = TFileRAW::Print();
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return jobId;
}

void RegisterGenericKind() {
  RegisterFileKind(TFileKind::Generic, [](TJobFileInfo& info, TPrinter& device) {
    return std::make_unique<TFileGeneric>(info, device);
  });
}

}  // namespace velm
