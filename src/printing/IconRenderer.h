// Printer icons come from printers and print servers, peers on the network: their images are outside data
// that the agent does not decode itself. The application installs a renderer that decodes and scales them
// away from the agent (the render worker); the icons of a printer list go through it in one call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velm {

class TIconRenderer {
 public:
  // The largest image handed over, and the largest edge asked for.
  static constexpr std::size_t kMaxImageBytes = std::size_t(4) << 20;
  static constexpr int kMaxEdge = 1024;

  virtual ~TIconRenderer() = default;
  // For each image, in order, a square PNG of edge pixels: the image scaled to fit and centred on
  // transparency; "" for an image that is not a PNG picture, that is larger than kMaxImageBytes, or that
  // could not be decoded (the reason is in the event log). Blocks while the images are decoded; any
  // thread.
  virtual std::vector<std::string> SquarePngs(const std::vector<std::string>& images, int edge) = 0;
};

// The installed renderer; null when none is (printer lists then have no icons).
std::shared_ptr<TIconRenderer> TheIconRenderer();
// Installs the renderer (the application at start-up, tests); null uninstalls it. Not thread-safe: set it
// before any use.
void SetIconRenderer(std::shared_ptr<TIconRenderer> renderer);

}  // namespace velm
