// A small process-wide pool for request work that may take long (key generation, font enumeration,
// printer queries), so that the main loop keeps dispatching other pages' messages meanwhile.
#pragma once

#include <functional>
#include <memory>

namespace velm {

// Runs work on one of the pool's threads, in no particular order relative to other work. work must keep
// alive what it uses (hold shared_ptrs, not plain pointers). Exceptions thrown by work are caught and
// logged. At process exit, work not yet started is dropped.
void PostBackgroundWork(std::function<void()> work);

// A serial queue on the pool: its items run one at a time, in the order posted. Each queue hands the pool
// one item at a time and goes to the back of the pool's line after it, so the queues of many owners take
// turns: a queue with a hundred items delays another queue's item by at most one item per pool thread.
// Any thread. Destroying the queue drops the items not yet started (the one running finishes).
class TWorkQueue {
 public:
  TWorkQueue();
  ~TWorkQueue();
  TWorkQueue(const TWorkQueue&) = delete;
  TWorkQueue& operator=(const TWorkQueue&) = delete;

  void Post(std::function<void()> work);
  // Items posted and not yet finished (the running one included).
  std::size_t Pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velm
