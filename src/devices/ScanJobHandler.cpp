#include "devices/ScanJobHandler.h"

#include <chrono>
#include <stdexcept>

#include "common/HarUtils.h"
#include "devices/ClientScanJobParser.h"
#include "devices/ScannersWatcher.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// The job on its worker thread. It reports through a weak pointer to its handler: once the handler is gone
// (the connection ended) nothing is sent and the cancel flag stops the scan.
void RunScanJob(TScannersWatcher& watcher, const TClientScanJobParser& job, std::weak_ptr<Subscriber> handler,
                std::shared_ptr<std::atomic<bool>> cancel) {
  auto fail = [&](const std::string& text) {
    if (auto owner = handler.lock()) {
      owner->ReportError(text, 2);
      owner->Finish();
    }
  };
  TScanSettings settings;
  settings.Resolution = job.Resolution;
  settings.Color = job.PixelMode != TPixelMode::Gray;  // black and white is scanned in colour, then converted
  settings.Feeder = job.EnableFeeder;
  settings.Duplex = job.EnableDuplex;
  settings.PageLimit = job.FeederCount;
  settings.Encoding = job.Encoding(AgentScanPdfInfo(job.PdfTitle));
  std::unique_ptr<TScanDevice> device;
  try {
    // The name must be one the list shows, exactly (letter case included): the backend checks it.
    device = watcher.Backend().Open(job.ScannerName, settings);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (auto owner = handler.lock())
    owner->SendResult(json{{"result", "Parsing OK. Starting scanning"}}, false);
  else
    return;

  int pages = 0;
  std::chrono::steady_clock::duration scanTime{}, encodeTime{};
  try {
    TEncodedScanPage page;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      if (!device->NextPage(page, *cancel)) break;
      // The device's time, which includes the encoding its worker reports.
      scanTime += std::chrono::steady_clock::now() - start - page.EncodeTime;
      encodeTime += page.EncodeTime;
      auto owner = handler.lock();
      if (!owner) return;
      owner->SendBinary(std::move(page.Bytes), false);
      page.Bytes = {};
      ++pages;
    }
  } catch (const std::exception& e) {
    // A jam or a device failure is said, not passed off as a finished batch; the empty binary message and
    // the end marker follow as for any end of the transfers.
    if (auto owner = handler.lock()) owner->ReportError(e.what(), 2);
  }
  // The page has its answer before the device is closed: closing may wait for the driver.
  if (auto owner = handler.lock()) owner->SendBinary({}, true);
  device.reset();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  logger().Info("Scan job on " + job.ScannerName + ": " + std::to_string(pages) + " page(s), scanning " +
                std::to_string(duration_cast<milliseconds>(scanTime).count()) + " ms, encoding " +
                std::to_string(duration_cast<milliseconds>(encodeTime).count()) + " ms");
}

}  // namespace

TScanPdfInfo AgentScanPdfInfo(const std::string& title) {
  const Branding& brand = GetBranding();
  TScanPdfInfo info;
  info.Title = title;
  info.Author = brand.CompanyName;
  info.Creator = brand.ProductName;
  info.Producer = brand.ProductName + " " + GetVersion();
  info.Created = std::time(nullptr);
  return info;
}

TScanJobHandler::TScanJobHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)) {}

TScanJobHandler::~TScanJobHandler() { *cancel_ = true; }

void TScanJobHandler::Start(TMessageData data) {
  if (StartsWith(GetBranding().ProductName, "Inkway")) {
    ReportError("Feature not supported for Inkway", 2);
    return Finish();
  }
  const json request = IsJson(data) ? std::get<json>(data) : json::object();
  auto job = std::make_shared<const TClientScanJobParser>(request);
  auto watcher = Services->Get<TScannersWatcher>();
  if (!watcher)
    throw std::runtime_error("Could not establish a connection with scanner. Check if TWAIN is installed");
  const bool started = watcher->RunJob([watcher = watcher.get(), job, handler = weak_from_this(),
                                        cancel = cancel_] { RunScanJob(*watcher, *job, handler, cancel); });
  if (!started) {
    ReportError("The scanners are busy with other jobs; try again when one has finished", 2);
    Finish();
  }
}

TScannerListHandler::TScannerListHandler(SubscriberManager& manager, int code, std::string id)
    : TOneShotHandler(manager, code, std::move(id)) {}

bool TScannerListHandler::IsSlow() const { return Services->Get<TScannersWatcher>() != nullptr; }

json TScannerListHandler::Answer(const json&) {
  auto watcher = Services->Get<TScannersWatcher>();
  return json{{"result", watcher ? json(watcher->ListScanners()) : json::array()}};
}

}  // namespace velm
