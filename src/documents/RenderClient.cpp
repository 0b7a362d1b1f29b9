/*
 * Runs one render pass in a worker process and turns its outcome into a TRenderedPass or an
 * EPrinter. RenderPass creates the spool file, passes its descriptor and the job's files to the
 * worker, sends one request frame, then alternates between decoding buffered frames and polling
 * the socket. Of the worker's frames, kDone alone ends the pass with a result; an error frame, a
 * lost worker, the deadline and the process-wide cancel flag end it by throwing.
 */
#include "documents/RenderClient.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/WorkerProcess.h"
#include "config/ConfigManager.h"
#include "printing/HarPrinters.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

using namespace renderwire;
using Clock = std::chrono::steady_clock;

constexpr const char* kWorkerName = "velm-render";

// Set once and never reset, which is what makes renders started after the cancel fail too. The
// wait loop sees it within about a second, its longest single poll.
std::atomic<bool> cancelled{false};

std::uint64_t DefaultMemoryMB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 2048;
  // The casts come before the multiplication so that it is done in 64 bits even where long has 32.
  // A machine with 4 GiB gets 1024; one with 16 GiB computes 4096 and is clamped to 2048.
  const std::uint64_t quarter = (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4) >> 20;
  return std::clamp<std::uint64_t>(quarter, 256, 2048);
}

}  // namespace

void CancelRenders() { cancelled = true; }

std::filesystem::path RenderWorkerProgram() {
  const char* named = std::getenv("VELM_RENDER_WORKER");
  // A variable that is set but empty counts as unset.
  return named && *named ? std::filesystem::path(named) : TWorkerProcess::Installed(kWorkerName);
}

void LogFromRenderWorker(const TRenderLog& entry) {
  // The worker's notes on the confinement it lacks are the same for every worker: the log gets them once.
  static std::atomic<bool> sandboxNoted{false};
  const bool sandboxNote = entry.Text.find("render worker") != std::string::npos;
  // exchange tests and sets in one step, so of several threads logging such a note at once just
  // one writes it.
  if (sandboxNote && sandboxNoted.exchange(true)) return;
  // The number comes from the worker, so one outside 1 to 3 is replaced by 1 before the cast to
  // LogKind.
  const int kind = entry.Kind >= 1 && entry.Kind <= 3 ? entry.Kind : 1;
  logger().Log(static_cast<LogKind>(kind), entry.Text);
}

namespace {

std::string Ended(const std::string& fileName, std::optional<int> status) {
  if (status && WIFSIGNALED(*status))
    return fileName + ": the render worker stopped unexpectedly (signal " + std::to_string(WTERMSIG(*status)) + ")";
  if (status && WIFEXITED(*status))
    return fileName + ": the render worker stopped unexpectedly (exit code " + std::to_string(WEXITSTATUS(*status)) +
           ")";
  return fileName + ": the render worker stopped unexpectedly";
}

}  // namespace

TRenderLimits TRenderLimits::FromSettings() {
  TRenderLimits limits;
  const std::int32_t memory = TConfigManager::ReadInteger("MaxRenderMemoryMB", 0);
  // Zero or a negative setting selects the default, here and for the timeout below.
  limits.MemoryMB = memory > 0 ? static_cast<std::uint64_t>(memory) : DefaultMemoryMB();
  const std::int32_t seconds = TConfigManager::ReadInteger("RenderTimeoutSeconds", 600);
  limits.Deadline = std::chrono::seconds(seconds > 0 ? seconds : 600);
  return limits;
}

TRenderedPass RenderPass(const TRenderRequest& request, int fileFd, const std::vector<int>& memberFds,
                         const std::string& fileName, const TRenderLimits& limits) {
  TRenderedPass result;
  try {
    result.Pdf = SpoolFile::Create(SpoolFile::DefaultDirectory());
  } catch (const std::exception& error) {
    throw EPrinter(std::string("Unable to create the document file: ") + error.what());
  }
  // The order is the contract of RenderWire.h: the output becomes the worker's descriptor 3, the
  // job file 4, and the members 5 and on.
  std::vector<int> fds = {result.Pdf.Fd(), fileFd};
  fds.insert(fds.end(), memberFds.begin(), memberFds.end());
  std::optional<TWorkerProcess> worker;
  try {
    worker.emplace(RenderWorkerProgram(),
                   std::vector<std::string>{kWorkerName, "--memory-mb=" + std::to_string(limits.MemoryMB),
                                            "--output-mb=" + std::to_string(limits.OutputMB)},
                   fds);
  } catch (const std::exception& error) {
    logger().Error(std::string("Printing documents is not available: ") + error.what());
    throw EPrinter(fileName + ": printing documents is not available (the render worker did not start)");
  }
  TRenderRequest sized = request;
  sized.MaxPages = limits.MaxPages;
  // A failed write is reported as an ended worker; the short wait collects its exit status for the
  // text.
  if (!WriteFrame(worker->Socket(), kRender, sized.Encode())) throw EPrinter(Ended(fileName, worker->Wait(std::chrono::seconds(1))));

  const auto deadline = Clock::now() + limits.Deadline;
  TFrameReader reader;
  wire::TFrame frame;
  for (;;) {
    // Buffered frames are drained before the cancel and deadline checks, so a kDone that has
    // already arrived wins over a timeout.
    while (reader.Next(frame)) {
      switch (frame.Type) {
        case kLog:
          LogFromRenderWorker(TRenderLog::Decode(frame.Text()));
          break;
        case kDocument: {
          TRenderedDocument document = TRenderedDocument::Decode(frame.Text());
          result.HasDocument = true;
          result.Ticket = std::move(document.Ticket);
          result.Pages = document.Pages;
          break;
        }
        case kDone: {
          const json done = json::parse(frame.Text(), nullptr, false);
          result.PageCount = static_cast<std::int32_t>(JsonInt(done, "pageCount", 0));
          result.Pdf.Resync();
          // Without a kDocument frame the pass drew nothing, so the result carries the page count
          // but no file.
          if (!result.HasDocument) result.Pdf.Reset();
          return result;
        }
        case kError: {
          const TRenderError error = TRenderError::Decode(frame.Text());
          if (error.Memory)
            throw EPrinter(fileName + ": rendering needs more than " + std::to_string(limits.MemoryMB) +
                           " MB of memory");
          throw EPrinter(error.Text);
        }
        default:
          // An unknown frame type means the conversation is broken; killing first keeps the wait
          // for the status short.
          worker->Kill();
          throw EPrinter(Ended(fileName, worker->Wait(std::chrono::seconds(5))));
      }
    }
    if (cancelled) {
      worker->Kill();
      throw EPrinter(fileName + ": printing was stopped (the agent is ending)");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      worker->Kill();
      worker->Wait(std::chrono::seconds(5));
      throw EPrinter(fileName + ": rendering took longer than " + std::to_string(limits.Deadline.count()) +
                     " seconds");
    }
    pollfd p{worker->Socket(), POLLIN, 0};
    // Waits for the time left, capped so that cancelling is noticed: 250 ms left polls for 250,
    // ten minutes left for 1000. A timeout or EINTR just goes round the loop again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) throw EPrinter(Ended(fileName, worker->Wait(std::chrono::seconds(5))));
    // Every complete answer was handled above before the worker went: its end is the answer now.
    if (ready > 0 && !reader.Feed(worker->Socket()))
      throw EPrinter(Ended(fileName, worker->Wait(std::chrono::seconds(5))));
  }
}

}  // namespace velm
