/*
 * Appends certificate entries, hands out the front one, and turns the oldest queued OpenSSL error
 * into message text.
 */
#include "certs/CertificateStore.h"

#include <openssl/err.h>

#include <stdexcept>

namespace velm {

std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string reason = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error"
                            : "unknown error";
  // Drops the errors still queued, so that a later failure does not report them as its own reason.
  ERR_clear_error();
  return what + ": " + reason;
}

void TCertificateStore::Add(X509Ptr certificate, EvpPkeyPtr key) {
  entries_.push_back(TCertificateEntry{std::move(certificate), std::move(key)});
}

const TCertificateEntry& TCertificateStore::First() const {
  if (entries_.empty()) throw std::runtime_error("The certificate store is empty");
  return entries_.front();
}

}  // namespace velm
