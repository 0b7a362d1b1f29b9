/*
 * Cuts the list of images into batches and has a separate process turn each batch into PNGs.
 * SquarePngs picks the usable images and passes their indexes on; RenderInWorker writes those
 * images to a memory file, sends one request frame, then reads answer frames until each index has
 * one or the deadline passes. Failures travel as exceptions up to SquarePngs, which logs them and
 * goes on, so the caller sees an empty string where an image got no icon.
 */
#include "documents/WorkerIconRenderer.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/SpoolFile.h"
#include "common/WorkerProcess.h"
#include "documents/RenderClient.h"
#include "documents/RenderWire.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

using namespace renderwire;
using Clock = std::chrono::steady_clock;

// Gives the worker up to five seconds to end, so that its exit status can go into the message;
// without a status the general wording is used.
std::string Stopped(TWorkerProcess& worker) {
  const std::optional<int> status = worker.Wait(std::chrono::seconds(5));
  if (status && WIFSIGNALED(*status))
    return "the render worker stopped unexpectedly (signal " + std::to_string(WTERMSIG(*status)) + ")";
  if (status && WIFEXITED(*status))
    return "the render worker stopped unexpectedly (exit code " + std::to_string(WEXITSTATUS(*status)) + ")";
  return "the render worker stopped unexpectedly";
}

}  // namespace

std::vector<std::string> TWorkerIconRenderer::SquarePngs(const std::vector<std::string>& images, int edge) {
  std::vector<std::string> squares(images.size());
  if (edge < 1 || edge > kMaxEdge) return squares;
  std::vector<std::size_t> which;
  auto render = [&] {
    if (which.empty()) return;
    try {
      RenderInWorker(images, which, edge, squares);
    } catch (const std::exception& e) {
      logger().Warning(std::string("Printer icons could not be decoded: ") + e.what());
    }
    // Cleared after a failure too, so the next batch starts afresh with a new worker.
    which.clear();
  };
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].empty() || images[i].size() > kMaxImageBytes) continue;
    which.push_back(i);
    if (which.size() == kMaxIcons) render();
  }
  render();
  return squares;
}

void TWorkerIconRenderer::RenderInWorker(const std::vector<std::string>& images,
                                         const std::vector<std::size_t>& which, int edge,
                                         std::vector<std::string>& squares) const {
  // The images one after another in a memory file: the worker reads them from its descriptor, and no image
  // passes through the socket.
  SpoolFile file = SpoolFile::Adopt(::memfd_create("velm-icons", MFD_CLOEXEC));
  if (!file.IsOpen()) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  TIconRequest request;
  request.Edge = edge;
  for (const std::size_t i : which) {
    file.Append(images[i].data(), images[i].size());
    // The file has no separators: the sizes, in the order the images were appended, mark where
    // each one ends.
    request.Sizes.push_back(images[i].size());
  }
  TWorkerProcess worker(RenderWorkerProgram(),
                        {"velm-render", "--memory-mb=" + std::to_string(kMemoryMB), "--output-mb=1"},
                        {file.Fd()});
  if (!WriteFrame(worker.Socket(), kIcons, request.Encode())) throw std::runtime_error(Stopped(worker));

  const auto deadline = Clock::now() + deadline_;
  TFrameReader reader;
  wire::TFrame frame;
  std::size_t answered = 0;
  while (answered < which.size()) {
    // Frames already buffered are used up before polling again: one read can bring several, and
    // poll reports only what is still in the socket.
    while (answered < which.size() && reader.Next(frame)) {
      switch (frame.Type) {
        case kLog:
          LogFromRenderWorker(TRenderLog::Decode(frame.Text()));
          break;
        case kIcon:
          // Answers are matched by order alone: with which = {0, 2} the second icon goes to
          // squares[2].
          squares[which[answered++]] = frame.Text();
          break;
        case kError: {
          const TRenderError error = TRenderError::Decode(frame.Text());
          throw std::runtime_error(error.Memory
                                       ? "they need more than " + std::to_string(kMemoryMB) + " MB of memory"
                                       : error.Text);
        }
        default:
          worker.Kill();
          throw std::runtime_error(Stopped(worker));
      }
    }
    if (answered == which.size()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      worker.Kill();
      worker.Wait(std::chrono::seconds(5));
      throw std::runtime_error(
          "decoding took longer than " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline_).count()) + " seconds");
    }
    pollfd p{worker.Socket(), POLLIN, 0};
    // An interrupted or timed-out poll just goes round again; the cap of 1000 ms has the deadline
    // checked about once a second.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if ((ready < 0 && errno != EINTR) || (ready > 0 && !reader.Feed(worker.Socket())))
      throw std::runtime_error(Stopped(worker));
  }
}

}  // namespace velm
