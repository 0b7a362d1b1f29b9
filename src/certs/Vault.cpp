/*
 * Turns a certificate entry into password-protected PKCS#12 bytes and back, and moves such bytes
 * to and from files. WriteVault is EncodePfx followed by ReplaceFile, and ReadVault is
 * ReadWholeFile followed by DecodePfx. Both conversions call EnsureLegacyProvider first, because
 * the RC2 cipher is not in the default provider. The provider pointers and the load error are
 * shared by the whole process and are set once, under call_once.
 */
#include "certs/Vault.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/AtomicFile.h"

namespace velm {
namespace {

// Used twice in EncodePfx: for the encryption of key and certificate, and for the MAC over the
// file.
constexpr int kIterations = 2048;

using CertStackPtr =
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); })>;

// Loaded once and kept for the life of the process: providers are process-wide and unloading them while
// another thread may use their algorithms is unsafe.
OSSL_PROVIDER* g_legacy = nullptr;
OSSL_PROVIDER* g_default = nullptr;
// Kept because the load is tried only once: later callers must get the same reason, and OpenSSL's
// error queue no longer holds it.
std::string g_legacyError;

std::string SystemError(const std::string& what, const std::filesystem::path& file, int err) {
  return what + " " + file.string() + ": " + std::strerror(err);
}

}  // namespace

void EnsureLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Explicitly loading one provider stops OpenSSL from loading the default one on its own, so both are
    // loaded here.
    g_default = OSSL_PROVIDER_load(nullptr, "default");
    g_legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!g_legacy) {
      g_legacyError = OpenSslError(
          "OpenSSL's legacy provider (legacy.so) could not be loaded; the certificate vault needs its RC2 "
          "cipher. Install the OpenSSL library package with its ossl-modules or set OPENSSL_MODULES");
    }
  });
  // Outside call_once on purpose: a throw inside would leave the flag unset and make the next call
  // load again.
  if (!g_legacy) throw std::runtime_error(g_legacyError);
}

std::string EncodePfx(const TCertificateEntry& entry, const std::string& password) {
  EnsureLegacyProvider();
  Pkcs12Ptr p12(PKCS12_create_ex(password.c_str(), nullptr, entry.privateKey.get(), entry.certificate.get(),
                                 nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                 NID_pbe_WithSHA1And40BitRC2_CBC, kIterations, kIterations, 0, nullptr,
                                 nullptr));
  if (!p12) throw std::runtime_error(OpenSslError("Unable to encode the certificates vault"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || i2d_PKCS12_bio(bio.get(), p12.get()) != 1)
    throw std::runtime_error(OpenSslError("Unable to encode the certificates vault"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // Copied because data points into the BIO, which is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

TCertificateStore DecodePfx(const std::string& bytes, const std::string& password) {
  EnsureLegacyProvider();
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw std::runtime_error(OpenSslError("Unable to read PKCS#12 data"));
  Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) throw std::runtime_error(OpenSslError("Not PKCS#12 data"));
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawOthers = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawOthers) != 1)
    throw std::runtime_error(OpenSslError("Unable to open PKCS#12 data"));
  // PKCS12_parse hands over ownership of all three results, so they get owners before anything
  // below can throw.
  EvpPkeyPtr key(rawKey);
  X509Ptr cert(rawCert);
  CertStackPtr others(rawOthers);

  TCertificateStore store;
  // PKCS12_parse returns the certificate that matches the key separately from the others, so
  // adding it first puts it at the front.
  if (cert) store.Add(std::move(cert), std::move(key));
  while (others && sk_X509_num(others.get()) > 0) store.Add(X509Ptr(sk_X509_shift(others.get())));
  if (store.Empty()) throw std::runtime_error("The PKCS#12 data holds no certificate");
  // Without a matching certificate the key has not been given to any entry yet, so it goes to the
  // first one.
  if (key && !store.Entries().front().privateKey) store.Entries().front().privateKey = std::move(key);
  return store;
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(SystemError("Unable to open", file, errno));
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again. Short reads are fine too, as only 0 means the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(SystemError("Unable to read", file, err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void ReplaceFile(const std::filesystem::path& file, const std::string& bytes, unsigned mode) {
  ReplaceFileAtomically(file, bytes, mode);
}

TCertificateStore ReadVault(const std::filesystem::path& file, const std::string& password) {
  return DecodePfx(ReadWholeFile(file), password);
}

void WriteVault(const TCertificateEntry& entry, const std::filesystem::path& file,
                const std::string& password, unsigned mode) {
  ReplaceFile(file, EncodePfx(entry, password), mode);
}

}  // namespace velm
