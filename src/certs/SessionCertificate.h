// The connection ("session") certificate as the page sees it, and the decryption of texts the page
// encrypted with its public key.
#pragma once

#include <string>
#include <string_view>

#include "certs/CertificateStore.h"

namespace velm {

// The certificate as a standard "CERTIFICATE" PEM block (unencrypted).
std::string CertificatePem(const X509* certificate);
// The certificate's RSA public key (PKCS#1 RSAPublicKey DER) in standard Base64, unwrapped.
std::string RsaPublicKeyBase64(const X509* certificate);

// Decrypts the Base64 text of a CMS EnvelopedData message (RFC 5652) with the entry's key and returns the
// content bytes. Throws std::runtime_error with the reason (not Base64, not CMS EnvelopedData, not for
// this certificate). The decrypted text is the caller's secret: this function never logs it.
std::string DecryptCmsText(std::string_view base64, const TCertificateEntry& entry);

}  // namespace velm
