// Helpers for the certificate tests: reading fields back out of certificates, and one throw-away CA per
// test program (key generation is the slow part).
#pragma once

#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certs/CertificateAuthority.h"
#include "common/HarUtils.h"
#include "support/TestSupport.h"

namespace velm::test {

// A CA with a 2048-bit key permitted myhost.local and 192.168.1.20 besides the local names, made once per
// test program.
const TCertificateEntry& SharedTestCA();

// The DER content bytes of the serial number.
std::vector<unsigned char> SerialBytes(const X509* cert);
// "C=AR/O=COMPANY/CN=..." with each entry's ASN.1 string type checked to be PrintableString; entries of
// another type are shown as "<type N>".
std::string NameText(const X509_NAME* name);
// Subject alternative names as "DNS:x" / "IP:a.b.c.d", in certificate order.
std::vector<std::string> AltNames(const X509* cert);
// The extension's criticality (-1 when absent).
int Criticality(const X509* cert, int nid);
// Seconds since the epoch of an ASN.1 time.
long long ToEpoch(const ASN1_TIME* time);
// Whether cert's signature verifies with issuer's public key.
bool SignedBy(const X509* cert, const X509* issuer);
// Key size in bits.
int KeyBits(const X509* cert);

// A CA (2048-bit key) whose not-after lies days from now, re-signed after the change.
TCertificateEntry CAExpiringIn(int days);
// A CA as older builds made it: no name constraints and path length 1, so it may sign for any name.
TCertificateEntry UnconstrainedCA();
// Whether `openssl verify` accepts cert (PEM file) as chaining to ca (PEM file) for host; its output
// otherwise.
std::string OpenSslVerify(const std::filesystem::path& caPem, const std::filesystem::path& certPem,
                          const std::string& host);

// The user's own vault in env's data directory, the password that env's configuration file keeps for it
// (empty when none; the tests run without a Secret Service), and the vault read with it.
std::filesystem::path OwnVault(const AgentEnvironment& env);
std::string OwnVaultPasswordOf(const AgentEnvironment& env);
TCertificateStore ReadOwnVault(const AgentEnvironment& env);
// Writes ca as env's own vault under password, and password into env's configuration file (keeping the
// file's other attributes).
void WriteOwnVault(const AgentEnvironment& env, const TCertificateEntry& ca, const std::string& password);

// An AgentEnvironment applied to this process: its variables are set (and restored when the object goes),
// the configuration store is reopened in its data directory and the event log writes to Root()/events.log.
class ScopedAgentEnvironment : public AgentEnvironment {
 public:
  ScopedAgentEnvironment();
  ~ScopedAgentEnvironment();
  std::string Log() const;
  std::filesystem::path Vault() const { return OwnVault(*this); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the product name for the life of the object (the rest of the branding stays the debug one).
class ScopedProductName {
 public:
  explicit ScopedProductName(const std::string& name);
  ~ScopedProductName();
};

// The common name of a certificate's subject.
std::string CommonNameOf(const X509* cert);

}  // namespace velm::test
