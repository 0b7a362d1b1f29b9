// Outbound HTTP and HTTPS GET requests (libcurl), configured from the proxy settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/Uri.h"

namespace velm {

class TCertificateStore;
class TEventLog;

// One GET request per call; nothing is kept between requests. Settings applied on every request:
// User-Agent "<internal name> <version> Linux"; 20 s to connect and at most 20 s without any data moving;
// for an https URL whose host is a name (not an IPv4 address) TLS 1.0 to 1.2 and server name indication
// with that name; the HTTP proxy from ProxyHost / ProxyPort / ProxyUser / ProxyPass / ProxyAuth when
// ProxyHost is set. Server certificates are checked against the system's trusted authorities and, when
// given, the agent's own certificate authority (host names included).
class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();

  // Header lines added to every request ("Name: value").
  std::vector<std::string> ExtraHeaders;
  // When set, each request is written to this log as an information entry, its URL without user
  // information, query or fragment. Not owned.
  TEventLog* logger = nullptr;
  // Certificates trusted in addition to the system's (their keys are not used). Typically the agent's CA.
  std::shared_ptr<const TCertificateStore> TrustedAuthorities;
  // False only for the announcement to another user's agent on this machine (server/InstanceAnnouncement):
  // each user has a CA of their own, so no other user's agent can check its certificate.
  bool CheckServerCertificate = true;
  // When set and true, a running request stops at its next progress check (about once a second or sooner)
  // with an error. Not owned.
  const std::atomic<bool>* Cancel = nullptr;

  // Sends GET for url followed by query (joined as they are; query includes its "?") and writes the response
  // body to output. Returns the HTTP status code of the response, whatever it is. Throws std::runtime_error
  // with libcurl's reason when the request fails (connection, proxy, TLS, time-out, cancellation).
  long Get(const std::string& url, const std::string& query, std::ostream& output);

  // The User-Agent text sent with every request.
  static std::string UserAgent();
};

}  // namespace velm
