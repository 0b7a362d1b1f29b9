// The SANE scanner backend: SANE device names are the names pages use; one SANE session per process
// (sane_init in the constructor, sane_exit in the destructor). SANE_CONFIG_DIR chooses the configuration
// (tests point it at the test backend).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ScannerBackend.h"

namespace velm {

class TSaneScanners : public TScannerBackend {
 public:
  // Throws std::runtime_error when SANE cannot start.
  TSaneScanners();
  ~TSaneScanners() override;

  std::vector<std::string> ListScanners() override;
  std::unique_ptr<TScanDevice> Open(const std::string& name, const TScanSettings& settings) override;

  // Guards the calls that touch the SANE session's shared state (device list, open, close); page data is
  // read on the job's own handle without it.
  std::mutex& Lock() { return lock_; }

 private:
  std::mutex lock_;
};

// The page's text for a SANE status: the condition text of the same meaning where there is one, else
// SANE's own description.
std::string SaneStatusText(int status);

}  // namespace velm
