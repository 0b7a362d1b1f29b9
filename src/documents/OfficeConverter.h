// Office documents (word-processor documents, spreadsheets, presentations) turned into PDF by the office
// suite run headless, so that they print through the PDF path with its ranges and copies.
//
// Each conversion runs one child process group with a private profile of its own, pre-seeded so that the
// suite skips its first-start work (a conversion then takes about a second instead of four); two
// conversions never share a profile (the second would fail silently), and the user's own profile is never
// used or touched. The child sees a private HOME, gets no terminal, and its files are bounded in size; it
// is killed when its time is up, when the conversion is cancelled, and when the agent ends. It runs
// confined (common/ChildConfinement.h): no new privileges, no network, reading only the system's files
// and writing only its private folder, so a document cannot pull linked files or URLs into the print.
//
// Threads: ConvertToPdf blocks its caller (the job runner) for the conversion; CancelOfficeConversions may
// be called on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velm {

struct TOfficeLimits {
  // How long one conversion may take, start of the suite included.
  std::chrono::milliseconds Timeout = std::chrono::seconds(120);
  // The largest file the child may write (the PDF included); a larger one ends the conversion.
  std::uint64_t MaxOutputBytes = std::uint64_t(512) << 20;
};

// The longest open password handed to the suite.
constexpr std::size_t kMaxOfficePasswordBytes = 4096;

// Converts the document at source into a PDF inside workDir (an existing, private, empty folder that the
// caller owns and removes) and answers the PDF's path. documentName names the document in error texts.
// With a password, the suite opens the document through the password script (OfficeConvert.py, shipped
// beside the agent), which reads it from a pipe. Throws EPrinter with a clear text when the suite is
// missing, fails, runs out of time or is cancelled, and "<name>: The password does not open the document".
std::string ConvertToPdf(const std::string& source, const std::string& workDir,
                         const std::string& documentName, const TOfficeLimits& limits = {},
                         const std::string& password = {});

// Makes profileDir a profile that the suite takes as already set up for its installed version (what each
// conversion does for its own profile). Throws EPrinter when the files cannot be written.
void SeedOfficeProfile(const std::string& profileDir);

// Ends every conversion running now (their ConvertToPdf throws "... was cancelled"); later conversions
// run normally. Any thread.
void CancelOfficeConversions();

// Whether the file is an office document encrypted with an open password (an encrypted OOXML package or
// an ODF package with encrypted entries): the suite opens those only with the password.
bool IsPasswordProtectedDocument(const std::string& path);

}  // namespace velm
