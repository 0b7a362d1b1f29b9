/*
 * Installs the CUPS device, the PDF canvas and the icon renderer while the program initializes,
 * and gives tests ways to wait for what the virtual printers do. The waiting functions poll every
 * 50 ms until a deadline, one asking the print server, the others searching below the directory
 * named by the environment. A time-out yields 0 or an empty path instead of an exception, so
 * callers must check the result.
 */
#include "printing/PrinterTestSupport.h"

#include <cups/cups.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "documents/WorkerIconRenderer.h"
#include "documents/render/PrinterCanvas.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsPrinters.h"

namespace velm::test {

namespace {
// Tests against the virtual printers use the CUPS device and the render worker's printer icons, as the
// agent does.
const bool kCupsInstalled = (InstallCupsPrinters(), InstallPdfCanvas(),
                             SetIconRenderer(std::make_shared<TWorkerIconRenderer>()), true);
}  // namespace

std::filesystem::path TestPrintersDir() {
  const char* dir = std::getenv("VELM_TEST_PRINTERS_DIR");
  if (!dir || !*dir)
    throw std::runtime_error("VELM_TEST_PRINTERS_DIR is not set: run the test through ctest");
  return dir;
}

int WaitForJob(int jobId, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                   jobId);
  while (std::chrono::steady_clock::now() < deadline) {
    // Built anew in each round, because DoRequest takes ownership of the request.
    cups::IppPtr request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    cups::AddRequestedAttributes(request.get(), {"job-state"});
    cups::IppResult result = cups::DoRequest(CUPS_HTTP_DEFAULT, std::move(request), "/jobs/");
    const int state = cups::Integer(result.response.get(), "job-state");
    // IPP numbers the final states last, 7 to 9, so one comparison covers them all.
    if (state >= IPP_JSTATE_CANCELED) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

std::filesystem::path WaitForCapture(const std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto dir = TestPrintersDir() / "capture";
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::error_code ec;
      // The cheap size check skips other files and captures still being written. If the file
      // vanishes meanwhile, ec is set and the search goes on.
      if (entry.file_size(ec) == bytes.size() && !ec && ReadFileText(entry.path()) == bytes)
        return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::filesystem::path WaitForKeptDocument(const std::string& printer, const std::string& fragment,
                                          const std::string& extension, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto dir = TestPrintersDir() / "kept" / printer;
  while (std::chrono::steady_clock::now() < deadline) {
    // With an error code, a directory that doesn't exist yet reads as empty and the wait
    // continues.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      // The ticket is written when the printer has the whole document.
      if (name.find(fragment) != std::string::npos && entry.path().extension() == extension &&
          std::filesystem::exists(entry.path().string() + ".ticket"))
        return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

RunResult Lpadmin(const std::vector<std::string>& args) {
  const char* server = std::getenv("CUPS_SERVER");
  return RunProgram("/usr/sbin/lpadmin", args, {std::string("CUPS_SERVER=") + (server ? server : "")});
}

// The process id separates parallel test programs, the atomic counter calls and threads: "job" in
// process 4711 gives job_4711_1, then job_4711_2. The prefix is used as it is, so it must keep to
// the permitted characters itself.
std::string UniqueTitle(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace velm::test
