// The agent's icon renderer: printer icon images are decoded and scaled in the render worker
// (velm-render), never in the agent. One worker per call of at most renderwire::kMaxIcons images (a
// longer list is split); the images go to it as one memory file, and the PNGs it answers are passed on
// as they are. A worker that fails, crashes or runs out of time leaves its images without icons and says
// why in the event log; the printer list is answered all the same.
//
// Threads: any thread; calls are independent (each has its own worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "printing/IconRenderer.h"

namespace velm {

class TWorkerIconRenderer : public TIconRenderer {
 public:
  // The time one worker may take, and its address space.
  static constexpr std::chrono::seconds kDeadline{30};
  static constexpr std::uint64_t kMemoryMB = 512;

  explicit TWorkerIconRenderer(std::chrono::milliseconds deadline = kDeadline) : deadline_(deadline) {}

  std::vector<std::string> SquarePngs(const std::vector<std::string>& images, int edge) override;

 private:
  // Renders the images at the indexes in which (at most kMaxIcons, each non-empty and within bounds) into
  // the same indexes of squares. Throws std::runtime_error with the reason when the worker fails.
  void RenderInWorker(const std::vector<std::string>& images, const std::vector<std::size_t>& which, int edge,
                      std::vector<std::string>& squares) const;

  const std::chrono::milliseconds deadline_;
};

}  // namespace velm
