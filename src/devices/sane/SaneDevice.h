// SANE inside the scanner worker (velm-scanner): the session of the process and one opened device. Only
// the worker links SANE: backends are drivers of their own, with reader threads that they cancel
// asynchronously, and a driver that deadlocks or crashes takes the worker with it, never the agent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devices/ScannerBackend.h"

namespace velm {

// Starts SANE; false (why: the reason) when it cannot start.
bool StartSane(std::string& why);
// The SANE device names, as pages use them.
std::vector<std::string> ListSaneDevices();

// A device opened for one job with the job's settings; settings a device does not offer keep its own.
class TSaneDevice {
 public:
  // Throws TScanError when the device cannot be opened.
  TSaneDevice(const std::string& name, const TScanSettings& settings);
  ~TSaneDevice();
  TSaneDevice(const TSaneDevice&) = delete;
  TSaneDevice& operator=(const TSaneDevice&) = delete;

  // Scans the next page. False when there is none left (the flatbed's one page was taken, the feeder is
  // empty, or cancelled() said so between blocks of data). progress is called after each block. Throws
  // TScanError when the device fails.
  bool NextPage(TScanPage& page, const std::function<bool()>& cancelled, const std::function<void()>& progress);

 private:
  void* handle_ = nullptr;
  bool feeder_ = false;
  int limit_ = 1;
  int taken_ = 0;
};

// The page's text for a SANE status: the condition text of the same meaning where there is one, else
// SANE's own description.
std::string SaneStatusText(int status);

}  // namespace velm
