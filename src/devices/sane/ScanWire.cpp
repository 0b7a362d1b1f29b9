#include "devices/sane/ScanWire.h"

namespace velm::scanwire {

bool WriteFrame(int fd, std::uint8_t type, const void* head, std::size_t headSize, const void* body,
                std::size_t bodySize) {
  return wire::WriteFrame(fd, type, head, headSize, body, bodySize, kMaxFrameBytes);
}

bool WriteFrame(int fd, std::uint8_t type, const void* data, std::size_t size) {
  return wire::WriteFrame(fd, type, data, size, nullptr, 0, kMaxFrameBytes);
}

}  // namespace velm::scanwire
