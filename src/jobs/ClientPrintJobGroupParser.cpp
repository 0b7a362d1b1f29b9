/*
 * Splits a group payload into its jobs in two stages. The constructor checks the two header
 * lengths, reads the JSON that follows the job data and keeps one pair of signed offsets per job.
 * GetJob later turns such a pair into a byte window and hands it to a new TClientPrintJobParser. A
 * job's own content is therefore parsed, and can fail, only when that job is asked for, and each
 * call builds a separate parser.
 */
#include "jobs/ClientPrintJobGroupParser.h"

#include <stdexcept>

namespace velm {

namespace {

// Bytes 10 27 00 00 (hex) give 0x2710, that is 10000. The top byte is made unsigned before the
// shift, because 0x80 or more shifted by 24 would overflow an int.
std::int32_t ReadInt32(const THarFileStream& s, std::uint64_t at) {
  std::uint8_t b[4] = {};
  s.ReadAt(at, b, 4);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 |
                                   static_cast<std::uint32_t>(b[3]) << 24);
}

// A missing or non-numeric value counts as 0, and a fraction loses its decimals.
std::int64_t Number(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  return it->get<std::int64_t>();
}

}  // namespace

TClientPrintJobGroupParser::TClientPrintJobGroupParser(THarFileStream payload) : Payload(std::move(payload)) {
  JobsCount_ = ReadInt32(Payload, 0);
  const std::int32_t dataLength = ReadInt32(Payload, 4);
  // The sign is tested before the cast, and the sum is made in 64 bits so a length near the 32-bit
  // maximum cannot wrap. A payload of 100 bytes allows a dataLength of at most 92.
  if (Payload.Size() < 8 || dataLength < 0 || static_cast<std::uint64_t>(dataLength) + 8 > Payload.Size())
    throw std::runtime_error("Invalid ClientPrintJobGroup: The data indexes are not consistent");
  const std::uint64_t jsonStart = 8 + static_cast<std::uint64_t>(dataLength);
  DataEnd = jsonStart;
  constexpr std::uint64_t kMaxMetadata = 4 << 20;
  if (Payload.Size() - jsonStart > kMaxMetadata)
    throw std::runtime_error("Invalid ClientPrintJobGroup: JSON data is not valid: the text is too long");
  std::string text(static_cast<std::size_t>(Payload.Size() - jsonStart), '\0');
  // Shrinks the text to what was really read, so a short read leaves no zero bytes for the JSON
  // parser.
  text.resize(Payload.ReadAt(jsonStart, text.data(), text.size()));
  json metadata;
  try {
    metadata = ParsePageJson(text);
  } catch (const EJsonInvalid& e) {
    throw std::runtime_error(std::string("Invalid ClientPrintJobGroup: JSON data is not valid: ") + e.what());
  }
  // A negative count is compared as 0 and then refused by its own test, even with an empty array.
  // A count of 0 with "[]" is accepted, and GetJob then refuses every index.
  if (!metadata.is_array() || metadata.size() != static_cast<std::size_t>(std::max(JobsCount_, 0)) ||
      JobsCount_ < 0)
    throw std::runtime_error("Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value");
  for (const json& item : metadata) {
    if (!item.is_object() || !item.contains("startIndex") || !item.contains("endIndex"))
      throw std::runtime_error("Invalid ClientPrintJobGroup: JSON metadata is not complete");
    Jobs.push_back({Number(item, "startIndex"), Number(item, "endIndex")});
  }
}

std::unique_ptr<TClientPrintJobParser> TClientPrintJobGroupParser::GetJob(std::int32_t index) const {
  if (index < 0 || index >= JobsCount_)
    throw std::runtime_error("ClientPrintJobGroup parsing error: Index overflow");
  const TClientPrintJobInfo& job = Jobs[static_cast<std::size_t>(index)];
  // Locators outside the job data are cut to it: a job can never read the locators or another file.
  const std::int64_t dataEnd = static_cast<std::int64_t>(DataEnd);
  // Locators count from the first byte of job data, which is payload byte 8, and EndIndex is
  // inclusive, hence 9 for the exclusive end. A locator of 0 to 99 gives bytes 8 up to, not
  // including, 108. An end before the start gives an empty window, which the job parser refuses.
  const std::int64_t from = std::clamp<std::int64_t>(8 + job.StartIndex, 8, dataEnd);
  const std::int64_t to = std::clamp<std::int64_t>(9 + job.EndIndex, from, dataEnd);
  return std::make_unique<TClientPrintJobParser>(
      Payload.Window(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to)));
}

}  // namespace velm
