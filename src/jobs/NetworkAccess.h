// What the network connections of a page's print job may reach (URL job files, network printer targets).
// A page can name any host and port; without a limit it would read this machine's and the intranet's
// services and send their answers on. Destinations the user put on the allow list (host:port, as for TCP
// sessions) are reached at any address; the others only at public addresses (IsInternalAddress), checked
// on the address actually connected to.
#pragma once

#include <memory>
#include <string>

namespace velm {

class TDestinationCheck;

class TJobNetworkAccess {
 public:
  TJobNetworkAccess() = default;
  // origin: the page's origin as it sent it; allowList may be null (nothing is allow-listed).
  TJobNetworkAccess(const std::string& origin, std::shared_ptr<const TDestinationCheck> allowList);

  // host:port is on the allow list. A list that cannot be read allows nothing.
  bool IsAllowListed(const std::string& host, int port) const;
  // host is the page's own origin host (case-insensitive; an IPv6 address without brackets).
  bool IsOriginHost(const std::string& host) const;

 private:
  std::string originHost_;
  std::shared_ptr<const TDestinationCheck> allowList_;
};

}  // namespace velm
