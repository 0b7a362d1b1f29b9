// The question a TCP session or a job's network connection asks: has the user approved this destination?
// The features do not know where approvals are kept; the application answers through the site approval
// lists (the same lists that hold approved web sites), tests with a list of their own.
#pragma once

#include <string>

namespace velm {

class TDestinationCheck {
 public:
  virtual ~TDestinationCheck() = default;
  // Whether host and port (the site "host:port") are on the allow list. Unknown and blocked destinations
  // are both refused and nobody is asked. May read files; any thread. Throws
  // std::runtime_error with the reason when the lists cannot be read.
  virtual bool IsAllowed(const std::string& host, int port) const = 0;
};

}  // namespace velm
