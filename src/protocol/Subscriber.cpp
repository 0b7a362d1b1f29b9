/*
 * Connects a handler to its dispatcher. Each operation locks the weak Manager reference for the
 * length of the call and forwards to the dispatcher, which does the sending and the bookkeeping.
 * Once the dispatcher is gone, sends and Finish do nothing and the getters return null or an empty
 * string, while Decrypt throws because it has no text to return.
 */
#include "protocol/Subscriber.h"

#include <stdexcept>

#include "common/HarUtils.h"
#include "runtime/Desktop.h"

namespace velm {

TSubscriber::TSubscriber(Create, SubscriberManager& manager, int /*code*/, std::string id)
    : Subscriber(manager.weak_from_this(), std::move(id)) {
  Services = manager.Services();
}

TSubscriber::TSubscriber(CreateWithWatchers, SubscriberManager& manager, int /*code*/, std::string id)
    : Subscriber(manager.weak_from_this(), std::move(id)) {
  Services = manager.Services();
}

Desktop* TSubscriber::GetOwner() const {
  auto manager = Manager.lock();
  return manager ? manager->GetOwner() : nullptr;
}

void TSubscriber::Finish() {
  if (auto manager = Manager.lock()) manager->Finish(*this);
}

void TSubscriber::SendResult(json data, bool last) {
  if (auto manager = Manager.lock()) {
    manager->SendMessage(*this, std::move(data));
    // Finish must come second: it marks the request finished, and the dispatcher drops whatever is
    // sent for it after that.
    if (last) manager->Finish(*this);
  }
}

void TSubscriber::SendBinary(std::vector<std::uint8_t> bytes, bool last) {
  if (auto manager = Manager.lock()) {
    manager->SendBinary(*this, std::move(bytes));
    if (last) manager->Finish(*this);
  }
}

void TSubscriber::ReportError(const std::string& message, int severity) {
  // Only severities 1 and 2 reach the page; the others are deliberately silent.
  if (severity != 1 && severity != 2) return;
  if (auto manager = Manager.lock()) manager->SendError(*this, message);
}

void TSubscriber::Deliver(TMessageData data) {
  // Without OnData a follow-up is ignored on purpose: the page gets no reply.
  if (OnData) OnData(data);
}

std::string TSubscriber::Decrypt(const std::string& text) {
  auto manager = Manager.lock();
  if (!manager) throw std::runtime_error("The connection has ended");
  return manager->DecryptText(text);
}

std::string TSubscriber::Origin() const {
  auto manager = Manager.lock();
  return manager ? manager->PageOrigin() : std::string();
}

TMessageButton TSubscriber::ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) {
  Desktop* desktop = GetOwner();
  const bool question = buttons != TMessageButtons::Ok;
  // With nobody to ask, a question gets the declining answer, so a handler does not go ahead
  // unconfirmed; a plain notice counts as acknowledged.
  if (!desktop)
    return question ? (buttons == TMessageButtons::OkCancel ? TMessageButton::Cancel : TMessageButton::No)
                    : TMessageButton::Ok;
  const std::string& title = GetBranding().ProductName;
  if (!question) {
    if (kind == TMessageKind::Information || kind == TMessageKind::Confirmation)
      desktop->ShowInformation(title, text);
    else
      desktop->ShowError(title, text);
    return TMessageButton::Ok;
  }
  // The desktop gives a two-way answer, so YesNoCancel returns Yes or No and never Cancel.
  const bool yes = desktop->AskYesNo(title, text);
  if (buttons == TMessageButtons::OkCancel) return yes ? TMessageButton::Ok : TMessageButton::Cancel;
  return yes ? TMessageButton::Yes : TMessageButton::No;
}

}  // namespace velm
