/*
 * Turns certificate fields into plain strings and numbers that tests can compare, makes CAs with
 * special traits, and points process-wide state at a test's own directory. The CA variants start
 * from CreateCertificateAuthority, are edited in place and are signed again as the last step. The
 * vault helpers derive their paths from env.DataDir() and keep the vault's password in the
 * configuration file there, so the two files must be written together. The scoped classes change
 * environment variables or branding for the whole process.
 */
#include "CertTestSupport.h"

#include <openssl/asn1.h>

#include <ctime>
#include <stdexcept>
#include <pugixml.hpp>

#include "certs/Vault.h"

#include "config/ConfigManager.h"
#include "runtime/EventLog.h"

namespace velm::test {

const TCertificateEntry& SharedTestCA() {
  // Permitted the extra names that the tests put in their SAN lists.
  static const TCertificateEntry ca = CreateCertificateAuthority(2048, {"myhost.local", "192.168.1.20"});
  return ca;
}

// ASN1_INTEGER holds the magnitude, most significant byte first, and keeps the sign in the string
// type, so a negative serial looks like its positive counterpart here.
std::vector<unsigned char> SerialBytes(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  return std::vector<unsigned char>(data, data + ASN1_STRING_length(serial));
}

std::string NameText(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (!out.empty()) out += "/";
    out += OBJ_nid2sn(nid);
    out += "=";
    // The tag goes between "=" and the text, so a UTF8String organisation X reads "O=<type 12>X".
    if (ASN1_STRING_type(value) != V_ASN1_PRINTABLESTRING)
      out += "<type " + std::to_string(ASN1_STRING_type(value)) + ">";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
               static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  return out;
}

// Yields exactly one string per entry, with "other" for anything else such as a 16-byte IPv6
// address, so positions match the certificate. No extension gives an empty list.
std::vector<std::string> AltNames(const X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                    "." + std::to_string(b[3]));
    } else {
      out.push_back("other");
    }
  }
  // X509_get_ext_d2i decodes into a new structure that the caller owns.
  GENERAL_NAMES_free(names);
  return out;
}

int Criticality(const X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return -1;
  return X509_EXTENSION_get_critical(X509_get_ext(cert, at));
}

// ASN1_TIME_to_tm fills tm in UTC, hence timegm; mktime would shift the result by the local time
// zone.
long long ToEpoch(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  return static_cast<long long>(timegm(&tm));
}

bool SignedBy(const X509* cert, const X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // X509_verify returns a negative value on error, so only 1 counts. It checks the signature
  // alone, not names or dates.
  return key && X509_verify(const_cast<X509*>(cert), key) == 1;
}

int KeyBits(const X509* cert) { return EVP_PKEY_get_bits(X509_get0_pubkey(cert)); }

TCertificateEntry CAExpiringIn(int days) {
  TCertificateEntry ca = CreateCertificateAuthority(2048);
  // Counted from now, so 30 gives 2592000 seconds ahead and a negative count gives a CA that has
  // already expired.
  X509_gmtime_adj(X509_getm_notAfter(ca.certificate.get()), static_cast<long>(days) * 86400);
  X509_sign(ca.certificate.get(), ca.privateKey.get(), EVP_sha256());
  return ca;
}

TCertificateEntry UnconstrainedCA() {
  TCertificateEntry ca = CreateCertificateAuthority(2048);
  X509* c = ca.certificate.get();
  for (int nid : {NID_name_constraints, NID_basic_constraints}) {
    const int at = X509_get_ext_by_NID(c, nid, -1);
    // X509_delete_ext hands the removed extension to the caller. The old basic constraints must go
    // before the new ones are added, or the certificate would carry two.
    if (at >= 0) X509_EXTENSION_free(X509_delete_ext(c, at));
  }
  X509_EXTENSION* basic =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
  X509_add_ext(c, basic, -1);
  // X509_add_ext stored its own copy, so this one is still ours to free.
  X509_EXTENSION_free(basic);
  X509_sign(c, ca.privateKey.get(), EVP_sha256());
  return ca;
}

// An address needs -verify_ip, because openssl matches it against the iPAddress entries, while
// -verify_hostname looks at DNS names.
std::string OpenSslVerify(const std::filesystem::path& caPem, const std::filesystem::path& certPem,
                          const std::string& host) {
  std::vector<std::string> args{"verify", "-CAfile", caPem.string(), "-purpose", "sslserver"};
  if (IsIPv4Address(host)) {
    args.insert(args.end(), {"-verify_ip", host});
  } else {
    args.insert(args.end(), {"-verify_hostname", host});
  }
  args.push_back(certPem.string());
  const RunResult r = RunProgram("/usr/bin/openssl", args);
  return r.exitCode == 0 ? std::string() : r.out + r.err;
}

ScopedAgentEnvironment::ScopedAgentEnvironment() {
  // Each entry is split at its first "=", so "A=b=c" sets A to "b=c"; an entry without "=" would
  // make the second substr throw. An unset variable is saved as nullopt, so that the destructor
  // removes it instead of leaving it empty.
  for (const std::string& kv : Env()) {
    const std::string key = kv.substr(0, kv.find('='));
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(key.c_str(), kv.substr(key.size() + 1).c_str(), 1);
  }
  // Comes after the loop so that the store opens with the new variables in place.
  TConfigManager::Open();
  logger().UseFile(Root() / "events.log");
}

ScopedAgentEnvironment::~ScopedAgentEnvironment() {
  for (const auto& [key, value] : saved_) {
    if (value) {
      setenv(key.c_str(), value->c_str(), 1);
    } else {
      unsetenv(key.c_str());
    }
  }
}

std::string ScopedAgentEnvironment::Log() const { return ReadFileText(Root() / "events.log"); }

ScopedProductName::ScopedProductName(const std::string& name) {
  // Starts from freshly resolved branding, so a change left by earlier code does not carry over.
  ResolveBranding();
  Branding b = GetBranding();
  b.ProductName = name;
  SetBranding(b);
}

ScopedProductName::~ScopedProductName() { ResolveBranding(); }

namespace {
std::filesystem::path ConfigFileOf(const AgentEnvironment& env) { return env.DataDir() / "velmdebug.config"; }
}  // namespace

std::filesystem::path OwnVault(const AgentEnvironment& env) { return env.DataDir() / "ca" / "vault.db"; }

std::string OwnVaultPasswordOf(const AgentEnvironment& env) {
  pugi::xml_document doc;
  if (!doc.load_file(ConfigFileOf(env).c_str())) return {};
  // pugixml gives an empty string for a missing element or attribute, so this needs no check.
  return doc.document_element().attribute(kOwnVaultPasswordKey).value();
}

TCertificateStore ReadOwnVault(const AgentEnvironment& env) {
  return ReadVault(OwnVault(env), OwnVaultPasswordOf(env));
}

void WriteOwnVault(const AgentEnvironment& env, const TCertificateEntry& ca, const std::string& password) {
  const std::filesystem::path config = ConfigFileOf(env);
  // Also creates the data directory itself, which save_file below needs.
  std::filesystem::create_directories(OwnVault(env).parent_path());
  pugi::xml_document doc;
  // A missing file leaves the document empty, and the CONFIG root is then created below.
  doc.load_file(config.c_str());
  pugi::xml_node root = doc.document_element();
  if (!root) root = doc.append_child("CONFIG");
  pugi::xml_attribute a = root.attribute(kOwnVaultPasswordKey);
  if (!a) a = root.append_attribute(kOwnVaultPasswordKey);
  a.set_value(password.c_str());
  if (!doc.save_file(config.c_str())) throw std::runtime_error("cannot write " + config.string());
  WriteVault(ca, OwnVault(env), password);
  // A configuration store open on the file (in this process) reads it again.
  if (TConfigManager::FilePath() == config) TConfigManager::OpenFile(config);
}

// Without a common name the zeroed buffer gives an empty string; a longer name is cut at 255
// bytes.
std::string CommonNameOf(const X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace velm::test
