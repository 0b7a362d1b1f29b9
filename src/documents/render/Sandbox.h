// The render worker's confinement, applied before it reads a byte of the request: no new privileges, a
// memory limit, a file size limit, a lower CPU priority, first in line for the out-of-memory killer, a
// system call filter that refuses sockets of every family, program execution and tracing, and a file
// system view that lets it read its libraries' data and fonts and write nothing (the descriptors it was
// given stay usable). A kernel without one of these runs the worker with the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velm {

struct TSandboxLimits {
  // Address space in MiB (0: none; sanitizer builds ignore it, their shadow memory needs terabytes).
  std::uint64_t MemoryMB = 0;
  // The largest file the worker may write, in MiB (0: none).
  std::uint64_t OutputMB = 0;
};

// Applies everything it can; answers a note for each part the kernel lacks (for the event log). Throws
// std::runtime_error when a part that the kernel has fails to apply.
std::vector<std::string> ApplySandbox(const TSandboxLimits& limits);

}  // namespace velm
