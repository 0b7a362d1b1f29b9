/*
 * Exports a certificate as text and opens CMS messages that were encrypted to it. The two exports
 * need only the certificate, while DecryptCmsText also needs the entry's private key. Nothing is
 * kept between calls, and every failure the code checks for ends in a std::runtime_error, with
 * OpenSSL's reason added where a library call failed.
 */
#include "certs/SessionCertificate.h"

#include <openssl/cms.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "common/Base64.h"

namespace velm {

namespace {

using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the bytes are copied out before
// the caller's BioPtr frees it. An empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::string CertificatePem(const X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    throw std::runtime_error(OpenSslError("Unable to export the certificate"));
  return BioText(bio.get());
}

std::string RsaPublicKeyBase64(const X509* certificate) {
  const EVP_PKEY* key = X509_get0_pubkey(certificate);
  // X509_get0_pubkey only lends the key: the certificate keeps owning it, so it must not be freed
  // here.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    throw std::runtime_error("Unable to export the public key: the certificate has no RSA key");
  // For an RSA key, i2d_PublicKey writes the PKCS#1 RSAPublicKey structure.
  unsigned char* der = nullptr;
  int size = i2d_PublicKey(key, &der);
  if (size <= 0) throw std::runtime_error(OpenSslError("Unable to export the public key"));
  // i2d_PublicKey allocated the buffer because der was null. It gets an owner before Base64Encode
  // runs, which may throw.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(der,
                                                                 [](unsigned char* p) { OPENSSL_free(p); });
  return Base64Encode(der, static_cast<std::size_t>(size));
}

std::string DecryptCmsText(std::string_view base64, const TCertificateEntry& entry) {
  if (!entry.certificate || !entry.privateKey)
    throw std::runtime_error("Unable to decrypt the text: the session certificate has no private key");
  std::vector<std::uint8_t> der;
  try {
    der = Base64Decode(base64);
  } catch (const std::exception&) {
    throw std::runtime_error("Unable to decrypt the text: it is not Base64");
  }
  // The BIO reads der in place without copying it, so der has to outlive it.
  BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!in) throw std::runtime_error(OpenSslError("Unable to decrypt the text"));
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms) throw std::runtime_error(OpenSslError("Unable to decrypt the text: it is not a CMS message"));
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
    throw std::runtime_error("Unable to decrypt the text: the CMS message is not EnvelopedData");
  BioPtr out(BIO_new(BIO_s_mem()));
  // Passing the certificate lets CMS_decrypt pick the recipient entry made for it. The detached
  // content argument is null because the encrypted content is inside the message.
  if (!out ||
      CMS_decrypt(cms.get(), entry.privateKey.get(), entry.certificate.get(), nullptr, out.get(), 0) != 1)
    throw std::runtime_error(OpenSslError("Unable to decrypt the text"));
  return BioText(out.get());
}

}  // namespace velm
