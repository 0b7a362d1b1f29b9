// A dispatcher with the agent's handler table and the device services, for the device session tests: the
// test thread plays the main loop, the sessions run on a device I/O thread of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/HandlerTable.h"
#include "devices/DeviceIo.h"
#include "protocol/Services.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "support/ListedDestinations.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

namespace velm::test {

class DeviceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().UseFile(logDir_.Path() / "events.log");
    TDeviceSettings settings;
    settings.SerialOpenLimit = std::chrono::milliseconds(1500);
    settings.SerialRetryPause = std::chrono::milliseconds(50);
    destinations_ = std::make_shared<ListedDestinations>();
    connection_ = std::make_shared<RecordingConnection>();
    manager_ = Dispatcher(settings, destinations_);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
  }

  std::shared_ptr<SubscriberManager> Dispatcher(const TDeviceSettings& settings,
                                                std::shared_ptr<TDestinationCheck> check) {
    auto services = std::make_shared<TServices>();
    services->Add(std::make_shared<TDeviceIo>(settings));
    services->Add(std::move(check));
    auto manager = CreateSubscriberManager(connection_, nullptr, nullptr, AgentMessageTypes());
    manager->SetServices(services);
    return manager;
  }

  // Sends a message with this id and type (a first message starts a request, later ones are follow-ups).
  void Send(const std::string& id, const std::string& type, const json& data) {
    manager_->HandleText(json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
  }
  // The envelopes sent for id so far, parsed.
  std::vector<json> Envelopes(const std::string& id) const {
    std::vector<json> out;
    for (const std::string& text : connection_->Texts()) {
      json envelope = json::parse(text);
      if (envelope["id"] == id) out.push_back(std::move(envelope));
    }
    return out;
  }
  // Waits until id has at least count envelopes; returns them.
  std::vector<json> WaitEnvelopes(const std::string& id, std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto envelopes = Envelopes(id);
      if (envelopes.size() >= count || std::chrono::steady_clock::now() > deadline) return envelopes;
      connection_->WaitFor(connection_->Count() + 1, std::chrono::milliseconds(50));
    }
  }
  // Waits for id's end marker; returns all its envelopes.
  std::vector<json> WaitEnd(const std::string& id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto envelopes = Envelopes(id);
      if ((!envelopes.empty() && envelopes.back().contains("last")) ||
          std::chrono::steady_clock::now() > deadline)
        return envelopes;
      connection_->WaitFor(connection_->Count() + 1, std::chrono::milliseconds(50));
    }
  }

  static json Result(const json& data) { return json{{"type", "message"}, {"data", data}}; }
  static json Error(const std::string& text) { return json{{"type", "error"}, {"data", text}}; }
  static json End() { return json{{"type", "message"}, {"last", true}}; }
  // An envelope without its id, for comparing with the three above.
  static json WithoutId(json envelope) {
    envelope.erase("id");
    return envelope;
  }
  static std::vector<json> WithoutIds(const std::vector<json>& envelopes) {
    std::vector<json> out;
    for (const json& e : envelopes) out.push_back(WithoutId(e));
    return out;
  }

  TempDir logDir_;
  std::shared_ptr<ListedDestinations> destinations_;
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
};

}  // namespace velm::test
