/*
 * Serves a printer request either with one refresh and a final reply, or with a lasting
 * subscription on the shared printers watcher. In the lasting case changes pass from the watcher's
 * callback to SendResult as non-final results, until a close message drops the subscription and
 * finishes the request.
 */
#include "printers/PrinterEventsHandler.h"

#include "protocol/MessageTypes.h"

namespace velm {

namespace {
json Ok() { return json{{"result", "OK"}}; }
}  // namespace

TPrinterEventsHandler::TPrinterEventsHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)), code_(code) {}

void TPrinterEventsHandler::Start(TMessageData) {
  const std::shared_ptr<TPrintersWatcher> watcher = Services->Get<TPrintersWatcher>();
  if (code_ == kRefreshPrinters) {
    if (!watcher) {
      ReportError("Failed to refresh printers.", 1);
      Finish();
      return;
    }
    watcher->RefreshPrinters();
    SendResult(Ok(), true);
    return;
  }
  if (!watcher) {
    ReportError("The watcher is not running", 1);
    Finish();
    return;
  }
  // Codes other than creation and deletion fall to the modification mask, which has every bit but
  // 1 and 4. Combined flags 3 (added and changed) therefore reach both creation and modification
  // requests.
  const std::uint32_t mask = code_ == kOnPrinterCreation   ? TPrintersWatcher::kCreationMask
                             : code_ == kOnPrinterDeletion ? TPrintersWatcher::kDeletionMask
                                                           : TPrintersWatcher::kModificationMask;
  OnData = [this](TMessageData& data) {
    if (!IsJson(data)) return;
    const json& message = std::get<json>(data);
    const auto close = message.is_object() ? message.find("close") : message.end();
    if (close != message.end() && close->is_boolean() && close->get<bool>()) {
      subscription_.reset();
      Finish();
    }
  };
  // The callback must not own the handler: the handler owns the subscription, so a strong pointer
  // would keep both alive.
  std::weak_ptr<Subscriber> self = weak_from_this();
  subscription_ =
      watcher->Subscribe(mask, [self](std::uint32_t flags, const TExtendedInfoPrinter& info, bool) {
        if (auto handler = self.lock())
          handler->SendResult(json{{"event", flags}, {"update", info.ToJSON()}}, false);
      });
  SendResult(Ok(), false);
}

}  // namespace velm
