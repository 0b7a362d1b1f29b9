#include "printing/CopyLimits.h"

#include <string>

#include "printing/HarPrinters.h"

namespace velm {

void CheckCopies(std::int64_t copies, std::uint64_t size, bool jobPerCopy) {
  // Zero and negative counts also return here, which keeps the unsigned cast and the division
  // below valid.
  if (copies <= 1) return;
  if (jobPerCopy && copies > kMaxJobsPerFile)
    throw EPrinter("FileInfo invalid. " + std::to_string(copies) +
                   " copies would make as many print jobs; at most " + std::to_string(kMaxJobsPerFile) +
                   " are made for one file");
  const auto count = static_cast<std::uint64_t>(copies);
  // Dividing the limit avoids overflow in size times count. For 3 copies the bound is 1073741824 /
  // 3 = 357913941 bytes, a size that still passes.
  if (size > kMaxCopiedBytes / count)
    throw EPrinter("FileInfo invalid. " + std::to_string(copies) + " copies of " + std::to_string(size) +
                   " bytes would send more than " + std::to_string(kMaxCopiedBytes) + " bytes for one file");
}

}  // namespace velm
