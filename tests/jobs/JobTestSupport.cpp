#include "jobs/JobTestSupport.h"

#include <zip.h>

#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

namespace velm::test {

std::string Int32LE(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries, bool stored) {
  TempDir dir;
  const std::string path = (dir.Path() / "a.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return ReadFileText(path);
}

std::string JobPayloadText(const std::string& data, const std::string& printerText) {
  return Int32LE(static_cast<std::int32_t>(data.size())) + data + printerText;
}

std::string JobPayload(const std::string& data, const json& printer) {
  return JobPayloadText(data, printer.dump());
}

std::string GroupPayload(const std::vector<std::string>& jobs) {
  std::string area;
  json locators = json::array();
  for (const std::string& job : jobs) {
    locators.push_back({{"startIndex", area.size()}, {"endIndex", area.size() + job.size() - 1}});
    area += job;
  }
  return Int32LE(static_cast<std::int32_t>(jobs.size())) + Int32LE(static_cast<std::int32_t>(area.size())) +
         area + locators.dump();
}

THarFileStream PayloadStream(const std::string& payload) {
  auto file = std::make_shared<SpoolFile>(
      SpoolFile::Create(std::filesystem::temp_directory_path() / "velm-job-tests"));
  file->Append(payload.data(), payload.size());
  return THarFileStream(file, 0, file->Size());
}

SpoolFile BinaryMessage(const std::string& payload, const std::string& id, bool group) {
  SpoolFile file = SpoolFile::Create(std::filesystem::temp_directory_path() / "velm-job-tests");
  const std::string head = group ? std::string("cpjg\x02", 5) : std::string("cpj\x02", 4);
  file.Append(head.data(), head.size());
  file.Append(payload.data(), payload.size());
  std::string tail(2, '\0');
  tail += id;
  tail.resize(10, ' ');
  file.Append(tail.data(), tail.size());
  return file;
}

std::vector<json> RepliesOf(RecordingConnection& connection, const std::string& id,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<json> out;
    for (const std::string& text : connection.Texts()) {
      json envelope = json::parse(text);
      if (envelope.value("id", "") != id) continue;
      out.push_back(envelope);
      if (envelope.contains("last")) return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) return out;
    connection.WaitFor(connection.Count() + 1, std::chrono::milliseconds(100));
  }
}

std::vector<json> Results(const std::vector<json>& replies) {
  std::vector<json> out;
  for (const json& r : replies)
    if (r.value("type", "") == "message" && r.contains("data")) out.push_back(r["data"]);
  return out;
}

std::vector<std::string> Errors(const std::vector<json>& replies) {
  std::vector<std::string> out;
  for (const json& r : replies)
    if (r.value("type", "") == "error") out.push_back(r["data"].get<std::string>());
  return out;
}

}  // namespace velm::test
