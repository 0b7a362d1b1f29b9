// TScannersWatcher: the scanner session of the process, created by the application and shared with every
// dispatcher through the services set. It lists the scanners and runs each scan job on a worker thread of
// its own, so that scanning never holds up the main loop or another page.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/ScannerBackend.h"

namespace velm {

class TScannersWatcher {
 public:
  // Jobs running at once; a further job is refused until one ends (each holds a page in memory).
  static constexpr std::size_t kMaxJobs = 4;

  explicit TScannersWatcher(std::unique_ptr<TScannerBackend> backend);
  // Waits for the running jobs (they see their cancel flags through their handlers going first).
  ~TScannersWatcher();
  TScannersWatcher(const TScannersWatcher&) = delete;
  TScannersWatcher& operator=(const TScannersWatcher&) = delete;

  // The scanner names. May block while devices are probed: never on the main loop.
  std::vector<std::string> ListScanners();
  TScannerBackend& Backend() { return *backend_; }
  // Starts job on a worker thread of its own. False (and nothing started) when kMaxJobs are running.
  // Any thread.
  bool RunJob(std::function<void()> job);

 private:
  void Reap();

  std::unique_ptr<TScannerBackend> backend_;
  // guards workers_ and the done flags; a worker marks itself done as its last step
  std::mutex lock_;
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  // One thread per running job (finished ones are joined at the next RunJob or at destruction).
  std::list<Worker> workers_;
};

}  // namespace velm
