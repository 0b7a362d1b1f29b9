/*
 * Keeps the process's single renderer in a function-local static, empty until set; the getter
 * hands out shared ownership.
 */
#include "printing/IconRenderer.h"

namespace velm {

namespace {
std::shared_ptr<TIconRenderer>& Installed() {
  static std::shared_ptr<TIconRenderer> renderer;
  return renderer;
}
}  // namespace

std::shared_ptr<TIconRenderer> TheIconRenderer() { return Installed(); }

void SetIconRenderer(std::shared_ptr<TIconRenderer> renderer) { Installed() = std::move(renderer); }

}  // namespace velm
