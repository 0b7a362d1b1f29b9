// The three certificate profiles: the self-signed CA, the localhost server certificate and the connection
// certificate. All are X.509 v3, sha256WithRSAEncryption, without key identifiers.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "certs/CertificateAuthority.h"
#include "common/HarUtils.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME, X509_NAME_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpenSslDeleter<GENERAL_NAME, GENERAL_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER, ASN1_INTEGER_free>>;

constexpr long kDay = 24L * 60 * 60;
constexpr long kValidityDays = 390;

void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(OpenSslError(what));
}

// PrintableString takes letters, digits, space and '()+,-./:=?; a name with any other character (for
// example a company name with "&" or accents) is written as UTF8String so that it stays a valid name.
bool IsPrintableString(const std::string& text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr(" '()+,-./:=?", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  const int type = IsPrintableString(value) ? V_ASN1_PRINTABLESTRING : MBSTRING_UTF8;
  Check(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0),
        "Unable to set the certificate name");
}

X509NamePtr MakeName(const std::string& commonName) {
  X509NamePtr name(X509_NAME_new());
  if (!name) throw std::runtime_error(OpenSslError("Unable to create a certificate name"));
  const Branding& b = GetBranding();
  AddNameEntry(name.get(), "C", b.CompanyCountry);
  AddNameEntry(name.get(), "O", b.CompanyName);
  AddNameEntry(name.get(), "CN", commonName);
  return name;
}

// Local midnight at the start of yesterday.
std::time_t YesterdayMidnight() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday -= 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // let mktime find whether daylight saving applied yesterday
  return std::mktime(&local);
}

EvpPkeyPtr NewRsaKey(int bits) {
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) throw std::runtime_error(OpenSslError("Unable to generate an RSA key"));
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext) throw std::runtime_error(OpenSslError("Unable to create a certificate extension"));
  Check(X509_add_ext(cert, ext.get(), -1), "Unable to add a certificate extension");
}

// A certificate with version, serial, validity, subject, issuer and public key filled in; the caller adds
// extensions and signs.
X509Ptr NewCertificate(const ASN1_INTEGER* serial, const X509_NAME* subject, const X509_NAME* issuer,
                       long validSeconds, EVP_PKEY* publicKey) {
  X509Ptr cert(X509_new());
  if (!cert) throw std::runtime_error(OpenSslError("Unable to create a certificate"));
  Check(X509_set_version(cert.get(), X509_VERSION_3), "Unable to set the certificate version");
  Check(X509_set_serialNumber(cert.get(), const_cast<ASN1_INTEGER*>(serial)),
        "Unable to set the serial number");
  Check(X509_set_subject_name(cert.get(), subject), "Unable to set the certificate subject");
  Check(X509_set_issuer_name(cert.get(), issuer), "Unable to set the certificate issuer");
  Check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), YesterdayMidnight()) != nullptr,
        "Unable to set the certificate validity");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds) != nullptr,
        "Unable to set the certificate validity");
  Check(X509_set_pubkey(cert.get(), publicKey), "Unable to set the certificate key");
  return cert;
}

Asn1IntegerPtr SmallSerial(long value) {
  Asn1IntegerPtr serial(ASN1_INTEGER_new());
  if (!serial) throw std::runtime_error(OpenSslError("Unable to create a serial number"));
  Check(ASN1_INTEGER_set(serial.get(), value), "Unable to set the serial number");
  return serial;
}

// A random n with 1557 <= n < 2^63 - 1, its 8 bytes least significant first, read as an unsigned number
// (so that the serial stays positive as RFC 5280 requires).
Asn1IntegerPtr ConnectionSerial() {
  std::uint64_t n = 0;
  do {
    unsigned char raw[8];
    Check(RAND_bytes(raw, sizeof raw), "Unable to draw a serial number");
    n = 0;
    for (unsigned char byte : raw) n = (n << 8) | byte;
    n &= 0x7FFFFFFFFFFFFFFFULL;
  } while (n < 1557 || n == 0x7FFFFFFFFFFFFFFFULL);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) throw std::runtime_error(OpenSslError("Unable to create a serial number"));
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) throw std::runtime_error(OpenSslError("Unable to create a serial number"));
  return serial;
}

// The four address bytes of an IPv4 text accepted by IsIPv4Address (decimal parts, no leading zeros
// rule), which inet_pton would reject for parts such as "010". Trailing blanks of the last part are not
// digits and end it.
bool Ipv4Bytes(const std::string& text, unsigned char out[4]) {
  if (!IsIPv4Address(text)) return false;
  int part = 0, value = 0;
  for (char c : text) {
    if (c == '.') {
      out[part++] = static_cast<unsigned char>(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
    } else {
      break;
    }
  }
  out[part] = static_cast<unsigned char>(value);
  return part == 3;
}

void AddGeneralName(GENERAL_NAMES* names, const std::string& text) {
  GeneralNamePtr name(GENERAL_NAME_new());
  if (!name) throw std::runtime_error(OpenSslError("Unable to create an alternative name"));
  unsigned char ip[4];
  if (Ipv4Bytes(text, ip)) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!octets || !ASN1_OCTET_STRING_set(octets, ip, 4)) {
      ASN1_OCTET_STRING_free(octets);
      throw std::runtime_error(OpenSslError("Unable to create an alternative name"));
    }
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size()))) {
      ASN1_IA5STRING_free(dns);
      throw std::runtime_error(OpenSslError("Unable to create an alternative name"));
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns);
  }
  Check(sk_GENERAL_NAME_push(names, name.get()), "Unable to add an alternative name");
  name.release();  // now owned by names
}

using NameConstraintsPtr =
    std::unique_ptr<NAME_CONSTRAINTS, OpenSslDeleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;

// The permitted subtrees in OpenSSL's configuration syntax: localhost and every name under it, 127.0.0.0/8,
// ::1, then each extra name (an IPv4 address as a single address, a DNS name as itself and the names under
// it; a "*." wildcard stands for the domain it covers). Names that are neither are left out: no server
// certificate can carry them either.
std::string NameConstraintsValue(const std::vector<std::string>& extra) {
  std::string value =
      "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
      "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  std::vector<std::string> seen;
  for (const std::string& raw : extra) {
    const std::string name = Trim(raw);
    unsigned char ip[4];
    std::string entry;
    if (Ipv4Bytes(name, ip)) {
      entry = "IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
              "." + std::to_string(ip[3]) + "/255.255.255.255";
    } else if (IsValidDnsName(name)) {
      entry = "DNS:" + LowerAscii(StartsWith(name, "*.") ? name.substr(2) : name);
    } else {
      continue;
    }
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);
    value += ",permitted;" + entry;
  }
  return value;
}

using GeneralSubtreePtr = std::unique_ptr<GENERAL_SUBTREE, OpenSslDeleter<GENERAL_SUBTREE, GENERAL_SUBTREE_free>>;

// Adds excluded subtrees for every e-mail address and every URI to cert's name constraints: permitted
// subtrees of other kinds leave these kinds unconstrained. The empty base is the "every name of this kind"
// form that NSS and others apply; the configuration syntax cannot say it, so the structure is built here.
void ExcludeMailAndUriNames(X509* cert) {
  const int at = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
  const bool critical = at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
  NameConstraintsPtr constraints(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr)));
  if (!constraints) throw std::runtime_error(OpenSslError("Unable to read the name constraints"));
  if (!constraints->excludedSubtrees) constraints->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  if (!constraints->excludedSubtrees) throw std::runtime_error(OpenSslError("Unable to exclude names"));
  for (int type : {GEN_EMAIL, GEN_URI}) {
    GeneralSubtreePtr subtree(GENERAL_SUBTREE_new());
    ASN1_IA5STRING* empty = ASN1_IA5STRING_new();
    if (!subtree || !empty) {
      ASN1_IA5STRING_free(empty);
      throw std::runtime_error(OpenSslError("Unable to exclude names"));
    }
    GENERAL_NAME_set0_value(subtree->base, type, empty);
    Check(sk_GENERAL_SUBTREE_push(constraints->excludedSubtrees, subtree.get()), "Unable to exclude names");
    subtree.release();  // now owned by the constraints
  }
  Check(X509_add1_ext_i2d(cert, NID_name_constraints, constraints.get(), critical ? 1 : 0, X509V3_ADD_REPLACE),
        "Unable to write the name constraints");
}

const TCertificateEntry& RequireSigningCA(const TCertificateEntry& ca) {
  if (!ca.certificate) throw std::runtime_error("The certificate authority holds no certificate");
  if (!ca.privateKey) throw std::runtime_error("The certificate authority has no private key to sign with");
  return ca;
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0)
    throw std::runtime_error(OpenSslError("Unable to sign the certificate"));
}

}  // namespace

std::string RandomCommonNameSuffix() {
  // Codes 48..121 without 58..64 and 91..96: 61 characters. Bytes at or above 244 (4 * 61) are drawn
  // again so that every character is equally likely.
  static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
  std::string out;
  while (out.size() < 8) {
    unsigned char byte = 0;
    Check(RAND_bytes(&byte, 1), "Unable to draw random characters");
    if (byte < 244) out += alphabet[byte % alphabet.size()];
  }
  return out;
}

TCertificateEntry CreateCertificateAuthority(int keyBits, const std::vector<std::string>& permittedNames) {
  EvpPkeyPtr key = NewRsaKey(keyBits);
  const X509NamePtr name = MakeName(GetBranding().ProductName + " CA Root - " + RandomCommonNameSuffix());
  const Asn1IntegerPtr serial = SmallSerial(0);
  X509Ptr cert = NewCertificate(serial.get(), name.get(), name.get(), kValidityDays * kDay, key.get());
  AddExtension(cert.get(), cert.get(), NID_key_usage, "keyCertSign,cRLSign");
  // Path length 0, the name constraints and the one key purpose bound what a stolen key could vouch for:
  // web servers of this machine's own names, nothing else.
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(cert.get(), cert.get(), NID_name_constraints, NameConstraintsValue(permittedNames).c_str());
  ExcludeMailAndUriNames(cert.get());
  AddExtension(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth");
  Sign(cert.get(), key.get());
  return TCertificateEntry{std::move(cert), std::move(key)};
}

std::vector<std::string> CAPermittedNames() {
  std::vector<std::string> names = GetLocalIPv4Addresses();
  for (const std::string& name : SanListNames()) names.push_back(name);
  return names;
}

TCertificateEntry GenerateCACertificate() { return CreateCertificateAuthority(4096, CAPermittedNames()); }

bool HasNameConstraints(const X509* ca) {
  const int at = X509_get_ext_by_NID(ca, NID_name_constraints, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(ca, at)) == 1 &&
         X509_get_pathlen(const_cast<X509*>(ca)) == 0;
}

bool IsForServerAuthenticationOnly(const X509* ca) {
  X509* cert = const_cast<X509*>(ca);
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         X509_get_extended_key_usage(cert) == XKU_SSL_SERVER;
}

bool IsNameInsideConstraints(const X509* ca, const std::string& name) {
  NameConstraintsPtr constraints(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr)));
  if (!constraints) return true;
  // RFC 5280 4.2.1.10 for the two kinds of names a server certificate of this agent carries: a dNSName
  // lies in a subtree when it equals the base or ends with "." + base (letter case ignored); an iPAddress
  // when its bytes masked by the subtree's mask equal the base's. Subtrees of the other kind do not apply.
  unsigned char ip[4];
  const bool isIp = Ipv4Bytes(Trim(name), ip);
  const std::string dns = LowerAscii(Trim(name));
  auto inside = [&](const GENERAL_SUBTREE* subtree) {
    const GENERAL_NAME* base = subtree->base;
    if (isIp && base->type == GEN_IPADD && ASN1_STRING_length(base->d.iPAddress) == 8) {
      const unsigned char* b = ASN1_STRING_get0_data(base->d.iPAddress);
      for (int i = 0; i < 4; ++i)
        if ((ip[i] & b[4 + i]) != (b[i] & b[4 + i])) return false;
      return true;
    }
    if (!isIp && base->type == GEN_DNS) {
      const std::string text =
          LowerAscii(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(base->d.dNSName)),
                                 static_cast<std::size_t>(ASN1_STRING_length(base->d.dNSName))));
      if (text.empty()) return true;
      return dns == text ||
             (dns.size() > text.size() && dns.compare(dns.size() - text.size(), text.size(), text) == 0 &&
              (text.front() == '.' || dns[dns.size() - text.size() - 1] == '.'));
    }
    return false;
  };
  auto applies = [&](const GENERAL_SUBTREE* subtree) {
    const int type = subtree->base->type;
    return isIp ? type == GEN_IPADD && ASN1_STRING_length(subtree->base->d.iPAddress) == 8 : type == GEN_DNS;
  };
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees); ++i)
    if (inside(sk_GENERAL_SUBTREE_value(constraints->excludedSubtrees, i))) return false;
  bool anyOfKind = false;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
    const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
    if (!applies(subtree)) continue;
    anyOfKind = true;
    if (inside(subtree)) return true;
  }
  return !anyOfKind;
}

TCertificateEntry IssueServerCertificate(const TCertificateEntry& ca, const std::vector<std::string>& names) {
  RequireSigningCA(ca);
  EvpPkeyPtr key = NewRsaKey(2048);
  const X509NamePtr subject = MakeName("localhost");
  const Asn1IntegerPtr serial = SmallSerial(1);
  X509Ptr cert = NewCertificate(serial.get(), subject.get(), X509_get_subject_name(ca.certificate.get()),
                                kValidityDays * kDay, key.get());
  AddExtension(cert.get(), ca.certificate.get(), NID_ext_key_usage, "critical,serverAuth,clientAuth");
  GeneralNamesPtr san(sk_GENERAL_NAME_new_null());
  if (!san) throw std::runtime_error(OpenSslError("Unable to create the alternative names"));
  for (const std::string& n : names) AddGeneralName(san.get(), n);
  Check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT),
        "Unable to add the alternative names");
  Sign(cert.get(), ca.privateKey.get());
  return TCertificateEntry{std::move(cert), std::move(key)};
}

TCertificateEntry GenerateConnectionCertificate(const TCertificateEntry& ca) {
  RequireSigningCA(ca);
  EvpPkeyPtr key = NewRsaKey(2048);
  const X509NamePtr subject = MakeName(GetBranding().ProductName);
  const Asn1IntegerPtr serial = ConnectionSerial();
  // Valid for one day: the certificate lives only as long as the page's connection.
  X509Ptr cert = NewCertificate(serial.get(), subject.get(), X509_get_subject_name(ca.certificate.get()),
                                kDay, key.get());
  Sign(cert.get(), ca.privateKey.get());
  return TCertificateEntry{std::move(cert), std::move(key)};
}

bool ExpiresWithin(const X509* certificate, int days) {
  std::time_t limit = std::time(nullptr) + static_cast<std::time_t>(days) * kDay;
  const int cmp = X509_cmp_time(X509_get0_notAfter(certificate), &limit);
  if (cmp == 0) throw std::runtime_error(OpenSslError("Unable to read the certificate's expiry date"));
  return cmp < 0;
}

bool IsValidDnsName(const std::string& text) {
  std::string_view rest(text);
  if (rest.substr(0, 2) == "*.") rest.remove_prefix(2);
  if (rest.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    const std::string_view label = rest.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

std::vector<std::string> SanListNames() {
  std::vector<std::string> names;
  for (const std::string& line : LoadLinesFromFile(GetSANListPath())) {
    const std::string name = Trim(line);
    if (IsIPv4Address(name) || IsValidDnsName(name)) {
      names.push_back(name);
    } else {
      // Browsers reject a whole certificate over one malformed name, so the line is left out.
      logger().Warning("The extra server certificate name \"" + line + "\" in " + GetSANListPath().string() +
                       " is neither an IPv4 address nor a valid DNS name and was skipped.");
    }
  }
  return names;
}

std::vector<std::string> ServerAlternativeNames() {
  std::vector<std::string> names;
  // The host's name often resolves to 127.0.0.1 itself, and a SAN list may repeat a name: each goes in
  // once, at its first place (DNS names compared without letter case, as browsers match them).
  auto add = [&](const std::string& name) {
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& known) { return EqualsIgnoreCaseAscii(known, name); }))
      names.push_back(name);
  };
  add("localhost");
  add("127.0.0.1");
  for (const std::string& address : GetLocalIPv4Addresses()) add(address);
  for (const std::string& name : SanListNames()) add(name);
  return names;
}

std::vector<std::string> NamesOutsideConstraints(const X509* ca, const std::vector<std::string>& names) {
  std::vector<std::string> outside;
  for (const std::string& name : names)
    if (!IsNameInsideConstraints(ca, name)) outside.push_back(name);
  return outside;
}

TCertificateEntry GenerateServerCertificate(const TCertificateEntry& ca) {
  CreatePrivateDirectories(GetUserDataDir());
  RequireSigningCA(ca);
  // A browser refuses the whole certificate when one of its names lies outside the CA's constraints, so a
  // name that appeared after the CA was made (a new address of the host, a new SAN list line) is left out
  // rather than breaking localhost. "-c" makes a CA that includes it.
  std::vector<std::string> names;
  for (const std::string& name : ServerAlternativeNames()) {
    if (IsNameInsideConstraints(ca.certificate.get(), name)) {
      names.push_back(name);
    } else {
      logger().Warning("The server certificate name \"" + name +
                       "\" lies outside the names the certificate authority may sign for and was left out; "
                       "reinstall the certificates (option -c or \"Generate Server Certificate...\") to "
                       "include it.");
    }
  }
  TCertificateEntry server = IssueServerCertificate(ca, names);
  CreatePrivateDirectories(GetTempDir());
  WriteCertificatePem(server.certificate.get(), GetServerCertificateCopyPath());
  return server;
}

std::string CertificateToPem(const X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
    throw std::runtime_error(OpenSslError("Unable to encode the certificate"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace velm
