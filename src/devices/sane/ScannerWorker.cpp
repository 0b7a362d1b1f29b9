// velm-scanner, the agent's scanner worker: the agent starts one for each scanner list and each scan job,
// with one end of a stream socket as standard input, and ends it when the job ends (ScanWire.h has the
// frames). SANE lives here and nowhere else, and so does the encoding of the pages (PNG, JPEG, TIFF, PDF):
// the agent receives the bytes a page gets.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "devices/ScanImageEncoder.h"
#include "devices/sane/SaneDevice.h"
#include "devices/sane/ScanWire.h"

namespace {

using namespace velm;
using namespace velm::scanwire;

constexpr int kAgent = 0;

// The agent writes nothing after its request: anything to read is the end of its stream, its cancel.
bool AgentLeft() {
  pollfd p{kAgent, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The page as the job asks for it; false when the agent is gone. A page the image library cannot encode
// ends the job with its reason.
bool SendPage(const TScanPage& page, const TScanEncoding& encoding) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> bytes;
  try {
    bytes = EncodeScanPage(page, encoding);
  } catch (const std::exception& e) {
    throw TScanError(std::string("Could not perform scan job. ") + e.what());
  }
  if (bytes.size() > kMaxPageBytes)
    throw TScanError("Could not perform scan job. The encoded page is larger than " +
                     std::to_string(kMaxPageBytes >> 20) + " MB");
  const auto took = std::chrono::steady_clock::now() - start;
  const TPageHeader header{
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count())};
  return WriteFrame(kAgent, kPage, &header, sizeof header, bytes.data(), bytes.size());
}

void Scan(const nlohmann::json& request) {
  TScanSettings settings;
  try {
    settings = ScanSettingsOf(request);
  } catch (const std::exception& e) {
    WriteFrame(kAgent, kError, std::string("Could not perform scan job. ") + e.what());
    return;
  }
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
    while (device->NextPage(page, AgentLeft, progress))
      if (!SendPage(page, settings.Encoding)) return;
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
    WriteFrame(kAgent, kNames, nlohmann::json(ListSaneDevices()).dump());
  } else if (request.Type == kScan) {
    const nlohmann::json settings = nlohmann::json::parse(request.Text(), nullptr, false);
    if (settings.is_object()) Scan(settings);
  }
  // No sane_exit and no exit handlers: unloading drivers whose threads were cancelled can deadlock on the
  // loader's lock, and the process ends here anyway.
  ::_exit(0);
}
