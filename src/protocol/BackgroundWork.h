// A small process-wide pool for request work that may take long (key generation, font enumeration,
// printer queries), so that the main loop keeps dispatching other pages' messages meanwhile.
#pragma once

#include <functional>

namespace velm {

// Runs work on one of the pool's threads, in no particular order relative to other work. work must keep
// alive what it uses (hold shared_ptrs, not plain pointers). Exceptions thrown by work are caught and
// logged. At process exit, work not yet started is dropped.
void PostBackgroundWork(std::function<void()> work);

}  // namespace velm
