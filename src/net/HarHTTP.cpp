#include "net/HarHTTP.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "certs/CertificateStore.h"
#include "common/HarUtils.h"
#include "common/NetAddress.h"
#include "config/ConfigManager.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("Unable to initialise libcurl");
  });
}

struct Transfer {
  std::ostream* output = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const TCertificateStore* trusted = nullptr;
  bool publicOnly = false;
  bool refusedAddress = false;  // a connection to an internal address was refused
};

constexpr const char* kRefusedAddressText =
    "the address is on this machine or a local network, and the destination is not on the allow list";

// Every connection libcurl opens comes through here with the address it is about to connect to.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->publicOnly && (purpose != CURLSOCKTYPE_IPCXN || IsInternalAddress(&address->addr))) {
    t->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The host of url resolved: throws when it cannot be, or when any of its addresses is internal.
void CheckResolvedHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
    throw std::runtime_error("Could not resolve the host name");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (IsInternalAddress(a->ai_addr)) throw std::runtime_error(kRefusedAddressText);
}

// The short reason a caller may pass on to a page: libcurl's own text for the code (never the detail of
// its error buffer, which names addresses, ports and library internals).
std::string ShortReason(CURLcode rc, const Transfer& transfer, long lowSpeedBytes, long lowSpeedSeconds) {
  if (transfer.refusedAddress && rc == CURLE_COULDNT_CONNECT) return kRefusedAddressText;
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return "the transfer stayed below " + std::to_string(lowSpeedBytes) + " bytes a second for " +
           std::to_string(lowSpeedSeconds) + " s, or the connection timed out";
  return curl_easy_strerror(rc);
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->output->write(data, static_cast<std::streamsize>(n));
  // A short count makes libcurl stop with a write error.
  return t->output->good() ? n : 0;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

// Adds the agent's own authorities to the store that libcurl filled with the system's.
CURLcode AddTrustedAuthorities(CURL*, void* sslCtx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (const TCertificateEntry& entry : t->trusted->Entries()) {
    // A certificate already present (the CA installed system-wide too) is not an error.
    if (entry.certificate) X509_STORE_add_cert(store, entry.certificate.get());
  }
  return CURLE_OK;
}

template <class T>
void SetOption(CURL* curl, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("HTTP client setting refused: ") + curl_easy_strerror(rc));
}

}  // namespace

HTTPClient::TTarget HTTPClient::TargetOf(const std::string& url) {
  InitCurlOnce();
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  TTarget target;
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return target;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    target.host = LowerAscii(host);
    if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
      target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
    target.port = std::atoi(port);
  curl_free(host);
  curl_free(port);
  return target;
}

HTTPClient::HTTPClient() = default;
HTTPClient::~HTTPClient() = default;

std::string HTTPClient::UserAgent() { return GetBranding().InternalName + " " + GetVersion() + " Linux"; }

long HTTPClient::Get(const std::string& url, const std::string& query, std::ostream& output) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("Unable to create an HTTP client");
  CURL* c = curl.get();

  const std::string target = url + query;
  Transfer transfer{&output, Cancel, TrustedAuthorities.get()};
  transfer.publicOnly = Addresses == AddressRule::PublicOnly;
  char errorText[CURL_ERROR_SIZE] = {};
  SetOption(c, CURLOPT_ERRORBUFFER, errorText);
  SetOption(c, CURLOPT_URL, target.c_str());
  SetOption(c, CURLOPT_HTTPGET, 1L);
  SetOption(c, CURLOPT_NOSIGNAL, 1L);
  SetOption(c, CURLOPT_USERAGENT, UserAgent().c_str());
  // 20 s to connect, then a floor on the rate rather than a total limit (which would cut long downloads
  // that are still moving).
  SetOption(c, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  SetOption(c, CURLOPT_LOW_SPEED_LIMIT, LowSpeedBytes);
  SetOption(c, CURLOPT_LOW_SPEED_TIME, LowSpeedSeconds);
  SetOption(c, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  SetOption(c, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
  SetOption(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  SetOption(c, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  SetOption(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  SetOption(c, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  SetOption(c, CURLOPT_NOPROGRESS, 0L);

  std::unique_ptr<curl_slist, CurlListFree> headers;
  for (const std::string& line : ExtraHeaders) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::runtime_error("Unable to add an HTTP header");
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) SetOption(c, CURLOPT_HTTPHEADER, headers.get());

  // Server certificates are checked (peer and host name) unless the caller turned that off for another
  // user's agent; the agent's own authority is trusted besides the system's.
  SetOption(c, CURLOPT_SSL_VERIFYPEER, CheckServerCertificate ? 1L : 0L);
  SetOption(c, CURLOPT_SSL_VERIFYHOST, CheckServerCertificate ? 2L : 0L);
  if (TrustedAuthorities && !TrustedAuthorities->Empty()) {
    SetOption(c, CURLOPT_SSL_CTX_FUNCTION, &AddTrustedAuthorities);
    SetOption(c, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
  }
  // For a host name, TLS 1.0 to 1.2 and server name indication (libcurl sends the name for every host
  // name and never for an address literal); an IPv4 address keeps the library's default versions.
  const TUri uri = ParseUri(url);
  if (LowerAscii(uri.Protocol) == "https" && !IsIPv4Address(uri.Host))
    SetOption(c, CURLOPT_SSLVERSION,
              static_cast<long>(CURL_SSLVERSION_TLSv1_0 | CURL_SSLVERSION_MAX_TLSv1_2));

  // The proxy comes from the settings only; an empty text also keeps libcurl from taking one from the
  // environment.
  const std::string proxyHost = TConfigManager::ReadString("ProxyHost");
  SetOption(c, CURLOPT_PROXY, proxyHost.c_str());
  if (!proxyHost.empty()) {
    // The proxy's own address is the user's choice; the destination is checked here, once, instead.
    if (transfer.publicOnly) {
      CheckResolvedHost(TargetOf(target).host);
      transfer.publicOnly = false;
    }
    SetOption(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // Port 0 (not set) makes libcurl use its default proxy port.
    SetOption(c, CURLOPT_PROXYPORT, static_cast<long>(TConfigManager::ReadInteger("ProxyPort", 0)));
    const std::string auth = TConfigManager::ReadString("ProxyAuth");
    long scheme = CURLAUTH_NONE;
    if (auth == "NTLM")
      scheme = CURLAUTH_NTLM;
    else if (auth == "DIGEST")
      scheme = CURLAUTH_DIGEST;
    else if (auth == "BASIC")
      scheme = CURLAUTH_BASIC;
    // Without a scheme no credentials are offered to the proxy at all.
    if (scheme != CURLAUTH_NONE) {
      const std::string user = TConfigManager::ReadString("ProxyUser");
      const std::string password = TConfigManager::ReadString("ProxyPass");
      SetOption(c, CURLOPT_PROXYUSERNAME, user.c_str());
      SetOption(c, CURLOPT_PROXYPASSWORD, password.c_str());
      SetOption(c, CURLOPT_PROXYAUTH, scheme);
    }
  }

  // Neither the user information nor the query of the URL is logged: either may carry a secret.
  if (logger) logger->Info("Init HTTP GET request to (using OS DNS Resolver): " + UriForLog(target));

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (logger)
      logger->Info("HTTP GET request to " + UriForLog(target) +
                   " failed: " + (errorText[0] ? errorText : curl_easy_strerror(rc)));
    throw std::runtime_error(ShortReason(rc, transfer, LowSpeedBytes, LowSpeedSeconds));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace velm
