// A print job group: several client print jobs in one payload. Layout: 4 bytes JobsCount, 4 bytes
// DataLength (both signed, little-endian), DataLength bytes of job payloads, then a JSON array of
// JobsCount locators {"startIndex", "endIndex"} (offsets of each job's first and last byte in the job data).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "jobs/ClientPrintJobParser.h"
#include "jobs/HarFileStream.h"

namespace velm {

struct TClientPrintJobInfo {
  std::int64_t StartIndex = 0;
  std::int64_t EndIndex = 0;
};

class TClientPrintJobGroupParser : public TClientJobParser {
 public:
  // Parses the header and the locators; throws with the group's messages.
  explicit TClientPrintJobGroupParser(THarFileStream payload);

  std::int32_t JobsCount() const { return JobsCount_; }
  // The parser of job index (its own job folder); throws "ClientPrintJobGroup parsing error: Index
  // overflow" past the last job, and the job's own parse errors.
  std::unique_ptr<TClientPrintJobParser> GetJob(std::int32_t index) const;

 private:
  THarFileStream Payload;
  std::int32_t JobsCount_ = 0;
  // Where the job data ends (the locators start).
  std::uint64_t DataEnd = 8;
  std::vector<TClientPrintJobInfo> Jobs;
};

}  // namespace velm
