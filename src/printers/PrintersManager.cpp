/*
 * Marks the lists stale before notifying, so listeners find them already outdated.
 */
#include "printers/PrintersManager.h"

#include "printing/HarPrinters.h"

namespace velm {

void TPrintersManager::Refresh() {
  MarkPrinterListsStale();
  if (onRefreshed_) onRefreshed_();
}

}  // namespace velm
