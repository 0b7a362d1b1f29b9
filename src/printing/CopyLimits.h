// Bounds on the copies the agent makes itself: a page asks for a number of copies in a few bytes, and a
// raw target (port, network printer, raw queue) gets the file's bytes once per copy, a generic file one
// print server job per copy. Each is checked before anything is sent.
#pragma once

#include <cstdint>

namespace velm {

// At most this many bytes are sent for one file's copies (copies x the file's size) when the agent repeats
// the data itself. A single copy is not bounded here (the message size bound applies to it).
inline constexpr std::uint64_t kMaxCopiedBytes = std::uint64_t{1} << 30;  // 1 GiB
// At most this many print server jobs are made for one file's copies.
inline constexpr std::int32_t kMaxJobsPerFile = 100;

// Throws EPrinter with the page's text when copies of size bytes would pass kMaxCopiedBytes, or (with
// jobPerCopy) when they would make more than kMaxJobsPerFile jobs.
void CheckCopies(std::int64_t copies, std::uint64_t size, bool jobPerCopy = false);

}  // namespace velm
