// Helpers for the certificate tests: reading fields back out of certificates, and one throw-away CA per
// test program (key generation is the slow part).
#pragma once

#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "certs/CertificateAuthority.h"

namespace velm::test {

// A CA with a 2048-bit key, made once per test program.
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

}  // namespace velm::test
