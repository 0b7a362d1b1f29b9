// Destinations a test approves by name ("host:port"), in place of the site lists.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "protocol/DestinationCheck.h"

namespace velm::test {

class ListedDestinations : public TDestinationCheck {
 public:
  bool IsAllowed(const std::string& host, int port) const override {
    std::lock_guard lock(mutex_);
    return allowed_.count(host + ":" + std::to_string(port)) > 0;
  }
  void Allow(const std::string& destination) {
    std::lock_guard lock(mutex_);
    allowed_.insert(destination);
  }

 private:
  mutable std::mutex mutex_;  // guards allowed_ (test thread and the job runner or main loop)
  std::set<std::string> allowed_;
};

}  // namespace velm::test
