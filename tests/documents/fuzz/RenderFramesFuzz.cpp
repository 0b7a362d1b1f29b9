// The render worker's frames as the other side reads them: any bytes through the frame reader, and every
// complete frame through the decoder of its type. A broken frame may only throw std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "documents/RenderWire.h"

using namespace velm::renderwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TFrameReader reader;
  if (!reader.Feed(data, size)) return 0;
  velm::wire::TFrame frame;
  while (reader.Next(frame)) {
    try {
      switch (frame.Type) {
        case kRender:
          TRenderRequest::Decode(frame.Text());
          break;
        case kDocument:
          TRenderedDocument::Decode(frame.Text());
          break;
        case kError:
          TRenderError::Decode(frame.Text());
          break;
        case kLog:
          TRenderLog::Decode(frame.Text());
          break;
        case kIcons:
          TIconRequest::Decode(frame.Text());
          break;
        default:
          break;
      }
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
