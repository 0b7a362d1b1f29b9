// TPrintersManager: refreshes the printer list of the agent's printer devices when printers change, and
// reports that it did.
//
// No device is touched from the caller's thread: the refresh marks every device's list stale
// (MarkPrinterListsStale) and each device reads its list again when it next needs a printer it does not
// know, never during a document. So a refresh never waits for a running document, and the print paths
// keep their own device to themselves.
#pragma once

#include <functional>

namespace velm {

class TPrintersManager {
 public:
  // onRefreshed: called on the refreshing thread after each refresh.
  explicit TPrintersManager(std::function<void()> onRefreshed) : onRefreshed_(std::move(onRefreshed)) {}

  // Any thread; does not block.
  void Refresh();

 private:
  const std::function<void()> onRefreshed_;
};

}  // namespace velm
