// "scan_job": scans one or more pages from a scanner without any dialog; each page goes to the page as one
// binary message holding the encoded picture, and an empty binary message with the end marker closes the
// job (done, cancelled or failed). The scan runs on a worker thread of its own (TScannersWatcher::RunJob).
// "scanner_list" answers the names a scan job takes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "devices/ScannerBackend.h"
#include "protocol/OneShotHandler.h"
#include "protocol/Subscriber.h"

namespace velm {

// The document information of the agent's scan PDFs: the company as author, the product as creator, the
// product and its version as producer, now as the creation time.
TScanPdfInfo AgentScanPdfInfo(const std::string& title);

class TScanJobHandler : public TSubscriber {
 public:
  TScanJobHandler(SubscriberManager& manager, int code, std::string id);
  // Tells the worker to stop at the next block of data; it closes the device itself.
  ~TScanJobHandler() override;

  // Main loop. Checks the request (a failed check throws its text: the dispatcher answers it with the
  // error and the end marker) and hands the job to its worker; returns at once.
  void Start(TMessageData data) override;

 private:
  // Set when the handler goes (the page closed its connection): the worker stops scanning.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

class TScannerListHandler : public TOneShotHandler {
 public:
  TScannerListHandler(SubscriberManager& manager, int code, std::string id);

 protected:
  // Probing scanners may take seconds (USB and network devices answer slowly); without a watcher the
  // empty answer is immediate.
  bool IsSlow() const override;
  // {"result": [names]}: the scanners watcher's list, or an empty array without a watcher.
  json Answer(const json& data) override;
};

}  // namespace velm
