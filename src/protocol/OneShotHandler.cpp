/*
 * Start either answers on the spot or posts Reply to the connection's queue; Reply turns the value
 * from Answer into the final result, or its exception into an error followed by the end marker.
 */
#include "protocol/OneShotHandler.h"

#include <exception>
#include <memory>

namespace velm {

TOneShotHandler::TOneShotHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(CreateWithWatchers{}, manager, code, std::move(id)), code_(code) {}

void TOneShotHandler::Reply(const json& data) {
  json answer;
  try {
    answer = Answer(data);
  } catch (const std::exception& e) {
    ReportError(e.what(), 1);
    Finish();
    return;
  }
  SendResult(std::move(answer), true);
}

void TOneShotHandler::Start(TMessageData data) {
  json request = IsJson(data) ? std::move(std::get<json>(data)) : json::object();
  if (!IsSlow()) return Reply(request);
  DeclineFollowUps();
  auto manager = Manager.lock();
  if (!manager) return;
  // The dispatcher does not register a handler that declined follow-ups, so this captured
  // reference keeps it alive until the work has run.
  manager->RunInOrder([self = std::static_pointer_cast<TOneShotHandler>(shared_from_this()),
                       request = std::move(request)] { self->Reply(request); });
}

}  // namespace velm
