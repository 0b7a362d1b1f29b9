// The scanner backend of the agent: SANE, run in a worker process (velm-scanner) for each scanner list and
// each scan job. Drivers are third-party code with threads of their own; one that crashes or deadlocks
// ends or stalls its worker, which the agent kills, and never the agent. SANE_CONFIG_DIR and the rest of
// the environment reach the worker (tests point it at the test backend).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ScannerBackend.h"

namespace velm {

class TSaneScanners : public TScannerBackend {
 public:
  // A device silent for this long (no data, no page) has stopped: its worker is killed and the job fails.
  static constexpr std::chrono::seconds kStallLimit{180};

  // worker: the velm-scanner program.
  explicit TSaneScanners(std::filesystem::path worker);

  // The worker installed with this agent: beside the executable (a build tree), else in the package's
  // library folder.
  static std::filesystem::path InstalledWorker();

  // Empty when scanning is not available (the reason is logged once). One list at a time: pages that ask
  // again and again wait for the running list instead of starting worker after worker.
  std::vector<std::string> ListScanners() override;
  std::unique_ptr<TScanDevice> Open(const std::string& name, const TScanSettings& settings) override;

 private:
  const std::filesystem::path worker_;
  // Held while a list worker runs.
  std::mutex listLock_;
};

}  // namespace velm
