// velm-scanner, the agent's scanner worker: the agent starts one for each scanner list and each scan job,
// with one end of a stream socket as standard input, and ends it when the job ends (ScanWire.h has the
// frames). SANE lives here and nowhere else.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "devices/sane/SaneDevice.h"
#include "devices/sane/ScanWire.h"

namespace {

using namespace velm;
using namespace velm::scanwire;
using nlohmann::json;

constexpr int kAgent = 0;

// The agent writes nothing after its request: anything to read is the end of its stream, its cancel.
bool AgentLeft() {
  pollfd p{kAgent, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Scan(const json& request) {
  TScanSettings settings;
  settings.Resolution = request.value("resolution", 300);
  settings.Color = request.value("color", true);
  settings.Feeder = request.value("feeder", false);
  settings.Duplex = request.value("duplex", false);
  settings.PageLimit = request.value("pageLimit", 1);
  settings.WidthMm = request.value("widthMm", 0.0);
  settings.HeightMm = request.value("heightMm", 0.0);
  // The name is checked here rather than by a list worker of its own: starting SANE probes every
  // backend's devices, which takes seconds on some machines; once per job is enough.
  const std::string name = request.value("name", std::string());
  const std::vector<std::string> names = ListSaneDevices();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    WriteFrame(kAgent, kUnknown, name);
    return;
  }
  std::unique_ptr<TSaneDevice> device;
  try {
    device = std::make_unique<TSaneDevice>(name, settings);
  } catch (const TScanError& e) {
    WriteFrame(kAgent, kError, e.what());
    return;
  }
  if (!WriteFrame(kAgent, kOpened, std::string())) return;
  // Progress at most four times a second: enough for the agent to tell a slow device from a stalled one.
  auto last = std::chrono::steady_clock::now();
  auto progress = [&last] {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(250)) return;
    last = now;
    WriteFrame(kAgent, kProgress, std::string());
  };
  try {
    TScanPage page;
    while (device->NextPage(page, AgentLeft, progress)) {
      const TPageHeader header{page.Width, page.Height, page.Channels};
      if (!WriteFrame(kAgent, kPage, &header, sizeof header, page.Pixels.data(), page.Pixels.size())) return;
    }
    WriteFrame(kAgent, kDone, std::string());
  } catch (const TScanError& e) {
    WriteFrame(kAgent, kError, e.what());
  }
  // The device is closed after the agent has its answer: closing may wait on the driver's reader thread.
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  TFrameReader reader;
  TFrame request;
  while (!reader.Next(request))
    if (!reader.Feed(kAgent)) return 1;
  std::string why;
  if (!StartSane(why)) {
    if (request.Type == kList)
      WriteFrame(kAgent, kFailed, why);
    else
      WriteFrame(kAgent, kError, "Could not establish a connection with scanner. Check if TWAIN is installed");
  } else if (request.Type == kList) {
    WriteFrame(kAgent, kNames, json(ListSaneDevices()).dump());
  } else if (request.Type == kScan) {
    const json settings = json::parse(request.Text(), nullptr, false);
    if (settings.is_object()) Scan(settings);
  }
  // No sane_exit and no exit handlers: unloading drivers whose threads were cancelled can deadlock on the
  // loader's lock, and the process ends here anyway.
  ::_exit(0);
}
