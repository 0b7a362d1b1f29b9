/*
 * Answers two questions about a host that a print job names: is it on the user's allow list with
 * this port, and is it the page's own origin; a missing list or an origin that does not parse
 * gives no.
 */
#include "jobs/NetworkAccess.h"

#include <stdexcept>

#include "common/HarUtils.h"
#include "common/Uri.h"
#include "protocol/DestinationCheck.h"

namespace velm {

namespace {

std::string BareHost(std::string host) {
  host = LowerAscii(host);
  // "[::1]" becomes "::1", so both spellings compare equal; "[]" holds no address and stays as it
  // is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

TJobNetworkAccess::TJobNetworkAccess(const std::string& origin,
                                     std::shared_ptr<const TDestinationCheck> allowList)
    : allowList_(std::move(allowList)) {
  const TUri uri = ParseUri(origin);
  if (uri.Valid) originHost_ = BareHost(uri.Host);
}

bool TJobNetworkAccess::IsAllowListed(const std::string& host, int port) const {
  if (!allowList_ || host.empty()) return false;
  try {
    return allowList_->IsAllowed(host, port);
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool TJobNetworkAccess::IsOriginHost(const std::string& host) const {
  return !originHost_.empty() && BareHost(host) == originHost_;
}

}  // namespace velm
