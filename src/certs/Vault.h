// The vault file: PKCS#12 holding the CA certificate with its private key. The key is protected with
// pbeWithSHAAnd3-KeyTripleDES-CBC and the certificate with pbeWithSHAAnd40BitRC2-CBC, both 2048 iterations;
// the RC2 cipher lives in OpenSSL's legacy provider, which is loaded explicitly before any PKCS#12 work.
#pragma once

#include <filesystem>
#include <string>

#include "certs/CertificateStore.h"

namespace velm {

// Loads OpenSSL's legacy provider (and the default provider beside it) into the default library context,
// once per process. Throws std::runtime_error with a clear message when the legacy provider is missing.
void EnsureLegacyProvider();

// The PKCS#12 bytes of one certificate with its key under password.
std::string EncodePfx(const TCertificateEntry& entry, const std::string& password);
// Reads PKCS#12 bytes: the certificate that belongs to the private key comes first (without a key, the
// first certificate of the file), further certificates follow without keys. Throws std::runtime_error with
// the library's reason when the bytes are not PKCS#12 or the password does not open them.
TCertificateStore DecodePfx(const std::string& bytes, const std::string& password);

// Reads a vault file. Throws std::runtime_error when it cannot be read or decoded.
TCertificateStore ReadVault(const std::filesystem::path& file, const std::string& password);
// Writes a vault file with the given mode (0644 for an installation's vault, which every local user's
// agent loads; 0600 otherwise), replacing any old file in one step so that an interrupted write never
// leaves a broken vault.
void WriteVault(const TCertificateEntry& entry, const std::filesystem::path& file,
                const std::string& password, unsigned mode = 0600);

// Reads a whole file; throws std::runtime_error naming the file and the system's reason.
std::string ReadWholeFile(const std::filesystem::path& file);
// Writes a file through a temporary file in the same directory and a rename, with the given mode.
// Throws std::runtime_error naming the file and the system's reason.
void ReplaceFile(const std::filesystem::path& file, const std::string& bytes, unsigned mode);

}  // namespace velm
