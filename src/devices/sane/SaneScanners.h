// The SANE scanner backend: SANE device names are the names pages use; one SANE session per process,
// started on first use (loading every backend and probing devices is slow, and an agent that never scans
// should never touch the scanners) and ended in the destructor. SANE_CONFIG_DIR chooses the
// configuration (tests point it at the test backend).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ScannerBackend.h"

namespace velm {

class TSaneScanners : public TScannerBackend {
 public:
  TSaneScanners() = default;
  ~TSaneScanners() override;

  // Empty when SANE cannot start (the reason is logged).
  std::vector<std::string> ListScanners() override;
  std::unique_ptr<TScanDevice> Open(const std::string& name, const TScanSettings& settings) override;

  // Guards the calls that touch the SANE session's shared state (device list, open, close); page data is
  // read on the job's own handle without it.
  std::mutex& Lock() { return lock_; }

 private:
  // Starts SANE once; false when it cannot start. Call with lock_ held.
  bool Started();

  std::mutex lock_;
  // Guarded by lock_.
  bool started_ = false;
  bool failed_ = false;
};

// The page's text for a SANE status: the condition text of the same meaning where there is one, else
// SANE's own description.
std::string SaneStatusText(int status);

}  // namespace velm
