// A connection that records what a dispatcher sends, for tests of the dispatcher and its handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "protocol/Connection.h"
#include "protocol/SubscriberManager.h"

namespace velm::test {

class RecordingConnection : public Connection {
 public:
  // One sent message, in send order: a text, or binary bytes.
  struct Message {
    bool binary = false;
    std::string text;
    std::vector<std::uint8_t> bytes;
  };

  explicit RecordingConnection(std::string origin = "https://shop.example") : origin_(std::move(origin)) {}

  void SendText(std::string_view text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({false, std::string(text), {}});
    changed_.notify_all();
  }
  void SendBinary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({true, {}, {bytes.begin(), bytes.end()}});
    changed_.notify_all();
  }
  const std::string& Origin() const override { return origin_; }

  // Waits until at least count messages have been sent; false on time-out.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The text messages only, in order.
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Message& m : messages_)
      if (!m.binary) out.push_back(m.text);
    return out;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  const std::string origin_;
  // guards messages_; senders may be on any thread
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

// Sends a text request to manager and waits for its end marker; returns the request's envelopes, parsed.
inline std::vector<json> SendRequest(SubscriberManager& manager, RecordingConnection& connection,
                                     const std::string& id, const std::string& type,
                                     const json& data = json::object()) {
  const std::size_t before = connection.Count();
  manager.HandleText(json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
  std::vector<json> out;
  for (std::size_t n = before + 1; connection.WaitFor(n); ++n) {
    json envelope = json::parse(connection.Texts()[n - 1]);
    out.push_back(envelope);
    if (envelope.contains("last")) break;
  }
  return out;
}

}  // namespace velm::test
