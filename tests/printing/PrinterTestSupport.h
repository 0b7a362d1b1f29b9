// Helpers for tests against the virtual printers of scripts/test-printers (the "cups_printers" fixture):
// where the printers keep what they receive, and waiting for jobs and their output.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velm::test {

// The fixture's directory (VELM_TEST_PRINTERS_DIR); the tests need it, so its absence fails them.
std::filesystem::path TestPrintersDir();

// The print server's job state (IPP enum: 9 completed, 8 aborted, 7 canceled) once the job has ended;
// 0 when it has not ended within the time-out.
int WaitForJob(int jobId, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until a raw capture file holds exactly these bytes; its path, or empty after the time-out.
std::filesystem::path WaitForCapture(const std::string& bytes,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits for a document kept by a virtual printer (sub-directory "pdf", "office" or "label" of DIR/kept) whose
// file name contains fragment and ends with extension; its path, or empty after the time-out.
std::filesystem::path WaitForKeptDocument(const std::string& printer, const std::string& fragment,
                                          const std::string& extension,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs lpadmin against the fixture's server.
RunResult Lpadmin(const std::vector<std::string>& args);

// A title unique to this test process and call, made of letters, digits and underscores only (virtual
// printers name kept files after the job title).
std::string UniqueTitle(const std::string& prefix);

}  // namespace velm::test
