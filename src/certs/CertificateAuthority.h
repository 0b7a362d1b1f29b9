// The agent's own certificate authority: the vault, the CA, the server and the connection certificates.
#pragma once

#include <filesystem>
#include <string>

#include "certs/CertificateStore.h"

namespace velm {

// Loads (creating or renewing when needed) the CA with its private key into a new store.
// Throws std::runtime_error with the message that reaches the user on failure.
TCertificateStore LoadCertificateAuthority();

// A fresh localhost server certificate (with its key) issued by ca.
TCertificateEntry GenerateServerCertificate(const TCertificateEntry& ca);

// A fresh per-connection certificate (with its key) issued by ca; its public key encrypts texts that the
// page sends back (CMS EnvelopedData).
TCertificateEntry GenerateConnectionCertificate(const TCertificateEntry& ca);

// Path of the vault: the supplied PFX when allowed and configured, else <installation dir>/vault.db.
std::filesystem::path GetVaultFilePath();

}  // namespace velm
