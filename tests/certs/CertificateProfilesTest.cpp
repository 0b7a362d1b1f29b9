// The CA, server and connection certificate profiles, read back field by field and through the openssl tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "CertTestSupport.h"
#include "certs/CertificateAuthority.h"
#include "common/HarUtils.h"
#include "runtime/EventLog.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

using test::AltNames;
using test::Criticality;
using test::NameText;
using test::SerialBytes;
using test::SharedTestCA;
using test::ToEpoch;

// Fixes the branding that ends up in certificate subjects, so tests can compare them with literal
// text. Branding is process-wide, so TearDown resolves it again for the tests that follow. Tests
// declared with plain TEST do not get these values and must not expect them.
class CertificateProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Branding b = GetBranding();
    b.ProductName = "Velmora";
    b.CompanyName = "Harbrook Systems";
    b.CompanyCountry = "AR";
    SetBranding(b);
  }
  void TearDown() override { ResolveBranding(); }
};

// Works in local time, not UTC. On the first of a month tm_mday becomes 0, which mktime normalises
// to the last day of the month before, and tm_isdst of -1 lets it work out whether daylight saving
// applied on that day.
long long YesterdayMidnight() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm));
}

// The two ends are measured from different points: not-before must be exactly yesterday's local
// midnight, while not-after counts from the present. With days = 1, a certificate issued on
// Tuesday at noon runs from Monday 00:00 to Wednesday noon, about 60 hours. The 120 seconds of
// slack cover the time between issuing and checking, which includes key generation.
void ExpectValidity(const X509* cert, long long days) {
  EXPECT_EQ(ToEpoch(X509_get0_notBefore(cert)), YesterdayMidnight());
  const long long expected = static_cast<long long>(std::time(nullptr)) + days * 86400;
  EXPECT_NEAR(static_cast<double>(ToEpoch(X509_get0_notAfter(cert))), static_cast<double>(expected), 120.0);
}

// Criticality gives -1 only for an absent extension; one that is present but not critical gives 0.
void ExpectNoKeyIdentifiers(const X509* cert) {
  EXPECT_EQ(Criticality(cert, NID_subject_key_identifier), -1);
  EXPECT_EQ(Criticality(cert, NID_authority_key_identifier), -1);
}

// Checks the self-signed root that GenerateCACertificate makes, with its 4096-bit key. The other
// tests use 2048-bit CAs from CreateCertificateAuthority, so the key size is checked only here.
TEST_F(CertificateProfiles, CertificateAuthority) {
  test::ScopedDataDir data;
  const TCertificateEntry ca = GenerateCACertificate();
  const X509* c = ca.certificate.get();
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  EXPECT_EQ(SerialBytes(c), std::vector<unsigned char>{0x00});
  const std::string subject = NameText(X509_get_subject_name(c));
  // ASSERT stops the test here, because the length check below means something only when the
  // prefix matches. The 8 extra characters are the random suffix, which differs between runs and
  // so is checked by length alone.
  ASSERT_EQ(subject.rfind("C=AR/O=Harbrook Systems/CN=Velmora CA Root - ", 0), 0u) << subject;
  EXPECT_EQ(subject.size(), std::string("C=AR/O=Harbrook Systems/CN=Velmora CA Root - ").size() + 8);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  ExpectValidity(c, 390);
  EXPECT_EQ(test::KeyBits(c), 4096);
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
  EXPECT_TRUE(test::SignedBy(c, c));
  EXPECT_TRUE(X509_check_private_key(c, ca.privateKey.get()));

  EXPECT_EQ(Criticality(c, NID_key_usage), 0);
  // The const_cast is needed because OpenSSL's getter takes a non-const X509: it may cache the
  // decoded extensions in the object. Equality, rather than a bit test, also rejects any extra
  // usage.
  EXPECT_EQ(X509_get_key_usage(const_cast<X509*>(c)), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(Criticality(c, NID_basic_constraints), 1);
  EXPECT_TRUE(X509_check_ca(const_cast<X509*>(c)));
  // A path length of 0 lets this CA sign end certificates but no further CA below it. The getter
  // returns -1 when there is no limit, so 0 is a real value here.
  EXPECT_EQ(X509_get_pathlen(const_cast<X509*>(c)), 0);
  EXPECT_EQ(Criticality(c, NID_name_constraints), 1);
  EXPECT_TRUE(HasNameConstraints(c));
  EXPECT_EQ(Criticality(c, NID_ext_key_usage), 0);
  EXPECT_TRUE(IsForServerAuthenticationOnly(c));
  EXPECT_EQ(Criticality(c, NID_subject_alt_name), -1);
  ExpectNoKeyIdentifiers(c);
  // The four are key usage, basic constraints, name constraints and extended key usage. The count
  // catches an added extension that no check above asks about, so a deliberate addition must
  // change this number too.
  EXPECT_EQ(X509_get_ext_count(c), 4);
}

TEST_F(CertificateProfiles, ServerCertificate) {
  const TCertificateEntry& ca = SharedTestCA();
  const TCertificateEntry server =
      IssueServerCertificate(ca, {"localhost", "127.0.0.1", "10.1.2.3", "myhost.local", "192.168.1.20"});
  const X509* c = server.certificate.get();
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  EXPECT_EQ(SerialBytes(c), std::vector<unsigned char>{0x01});
  EXPECT_EQ(NameText(X509_get_subject_name(c)), "C=AR/O=Harbrook Systems/CN=localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(ca.certificate.get())), 0);
  ExpectValidity(c, 390);
  EXPECT_EQ(test::KeyBits(c), 2048);
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
  EXPECT_TRUE(test::SignedBy(c, ca.certificate.get()));
  EXPECT_TRUE(X509_check_private_key(c, server.privateKey.get()));

  EXPECT_EQ(Criticality(c, NID_ext_key_usage), 1);
  // The certificate itself allows both server and client use, although its CA is limited to server
  // authentication. The purpose checks with openssl rely on this difference.
  EXPECT_EQ(X509_get_extended_key_usage(const_cast<X509*>(c)),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(AltNames(c), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:10.1.2.3",
                                                   "DNS:myhost.local", "IP:192.168.1.20"}));
  EXPECT_EQ(Criticality(c, NID_key_usage), -1);
  EXPECT_EQ(Criticality(c, NID_basic_constraints), -1);
  ExpectNoKeyIdentifiers(c);
  // Extended key usage and the alternative names, nothing else.
  EXPECT_EQ(X509_get_ext_count(c), 2);
}

// Issues three certificates from one CA, because a single one could not show that the serial
// number changes from one to the next.
TEST_F(CertificateProfiles, ConnectionCertificate) {
  const TCertificateEntry& ca = SharedTestCA();
  std::set<std::vector<unsigned char>> serials;
  for (int i = 0; i < 3; ++i) {
    const TCertificateEntry conn = GenerateConnectionCertificate(ca);
    const X509* c = conn.certificate.get();
    EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
    // Eight random bytes, read as a positive number of at most 63 bits and at least 1557.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "positive";
    const std::vector<unsigned char> bytes = SerialBytes(c);
    ASSERT_LE(bytes.size(), 9u);  // a leading zero keeps a high first byte positive
    // Leading zero bytes that are missing from the serial do no harm, since value starts at 0;
    // with nine bytes the first is shifted out of the 64 bits.
    std::uint64_t value = 0;
    for (unsigned char byte : bytes) value = (value << 8) | byte;
    // The eight bytes hold n least significant byte first.
    const std::uint64_t n = __builtin_bswap64(value);
    EXPECT_GE(n, 1557u);
    EXPECT_LT(n, 0x7FFFFFFFFFFFFFFFULL);
    serials.insert(bytes);

    EXPECT_EQ(NameText(X509_get_subject_name(c)), "C=AR/O=Harbrook Systems/CN=Velmora");
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(ca.certificate.get())), 0);
    ExpectValidity(c, 1);
    EXPECT_EQ(test::KeyBits(c), 2048);
    EXPECT_TRUE(test::SignedBy(c, ca.certificate.get()));
    EXPECT_TRUE(X509_check_private_key(c, conn.privateKey.get()));
    // A connection certificate carries no extensions at all, so there are no alternative names or
    // usages to compare.
    EXPECT_EQ(X509_get_ext_count(c), 0);
  }
  // The set drops duplicates, so a repeated serial would leave fewer than 3.
  EXPECT_EQ(serials.size(), 3u);
}

// Neither "&" nor "ø" belongs to the PrintableString alphabet. The string type is chosen for each
// entry separately: only O gets the tag from NameText, while C and CN stay PrintableString. The
// changed company name is undone by the fixture's TearDown.
TEST_F(CertificateProfiles, NamesOutsidePrintableStringBecomeUtf8) {
  Branding b = GetBranding();
  b.CompanyName = "Harbrook & Søn";
  SetBranding(b);
  const TCertificateEntry conn = GenerateConnectionCertificate(SharedTestCA());
  const std::string text = NameText(X509_get_subject_name(conn.certificate.get()));
  EXPECT_EQ(text, "C=AR/O=<type " + std::to_string(V_ASN1_UTF8STRING) + ">Harbrook & Søn/CN=Velmora");
}

TEST_F(CertificateProfiles, SigningNeedsTheCAKey) {
  // X509Ptr frees what it holds, so it must own a duplicate; wrapping the shared CA's pointer
  // directly would free that certificate twice. The empty second member is the missing private
  // key.
  TCertificateEntry keyless{X509Ptr(X509_dup(SharedTestCA().certificate.get())), {}};
  EXPECT_THROW(GenerateConnectionCertificate(keyless), std::runtime_error);
  EXPECT_THROW(IssueServerCertificate(keyless, {"localhost"}), std::runtime_error);
}

// The alphabet is 10 digits, 26 capitals and the 25 letters from a to y, 61 in all, with z left
// out. The loop draws 2000 * 8 = 16000 characters, about 262 for each if they are evenly spread,
// so a character that is never seen points to an error in the range and not to chance.
TEST(CommonNameSuffix, DrawsEveryAllowedCharacterAndNothingElse) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string s = RandomCommonNameSuffix();
    ASSERT_EQ(s.size(), 8u);
    for (char c : s) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'y')) << s;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 61u);
}

TEST(DnsNames, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"myhost.local", true},
               {"localhost", true},
               {"a-b.example", true},
               {"*.example.com", true},
               {"256.1.1.1", true},
               {"xn--bcher-kva.ch", true},
               {"", false},
               {"bad name", false},
               {"-lead.example", false},
               {"trail-.example", false},
               {"a..b", false},
               {"dot.", false},
               {"*", false},
               {"a.*.b", false},
               {"under_score", false},
               {"ümlaut.de", false},
               {"x.y\r", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidDnsName(c.text), c.ok) << c.text;
  // A label may have at most 63 characters, so these two lines sit on either side of the limit.
  EXPECT_TRUE(IsValidDnsName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(IsValidDnsName(std::string(64, 'a') + ".com"));
}

TEST(ServerAlternativeNames, LocalNamesThenUsableSanLinesInOrder) {
  test::ScopedDataDir data;
  test::TempDir logDir;
  logger().UseFile(logDir.Path() / "events.log");
  // A missing list is created empty.
  std::vector<std::string> expected{"localhost", "127.0.0.1"};
  // The host's name may resolve to 127.0.0.1 (it does on the test machines): that address goes in once.
  for (const auto& a : GetLocalIPv4Addresses())
    if (a != "127.0.0.1") expected.push_back(a);
  // This call must come before the existence check, as it is what creates the list file.
  EXPECT_EQ(ServerAlternativeNames(), expected);
  EXPECT_TRUE(std::filesystem::exists(GetSANListPath()));

  test::WriteFileText(
      GetSANListPath(),
      "myhost.local\r\n192.168.1.20\n\n  spaced.example \nbad name\n256.1.1.1\n1.2.3\n1.2.3.4.5\n"
      "LocalHost\n192.168.1.20 \n127.0.0.1\n");
  // Lines that repeat a name (letter case ignored) add nothing.
  for (const char* n : {"myhost.local", "192.168.1.20", "spaced.example", "256.1.1.1", "1.2.3", "1.2.3.4.5"})
    expected.push_back(n);
  std::vector<std::string> names = ServerAlternativeNames();
  EXPECT_EQ(names, expected);
  // The issuing side keeps what it is given, duplicates included.
  names.push_back("localhost");
  names.push_back("192.168.1.20");

  const std::string log = test::ReadFileText(logDir.Path() / "events.log");
  // In a raw string the backslashes are part of the text: the log holds the quotes in escaped
  // form.
  EXPECT_NE(log.find(R"(name \"bad name\" in)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(name \"\" in)"), std::string::npos) << "the empty line is reported too";

  // In the certificate, addresses become iPAddress entries and the rest dNSName, duplicates kept.
  const TCertificateEntry server = IssueServerCertificate(SharedTestCA(), names);
  const std::vector<std::string> alt = AltNames(server.certificate.get());
  ASSERT_EQ(alt.size(), names.size());
  EXPECT_EQ(alt[alt.size() - 7], "IP:192.168.1.20");
  EXPECT_EQ(alt[alt.size() - 5], "DNS:256.1.1.1");
  EXPECT_EQ(alt[alt.size() - 4], "DNS:1.2.3");
  EXPECT_EQ(alt[alt.size() - 3], "DNS:1.2.3.4.5");
  EXPECT_EQ(alt.back(), "IP:192.168.1.20");
}

TEST(NameConstraints, TheCASignsOnlyForThisMachinesNames) {
  const TCertificateEntry ca = CreateCertificateAuthority(
      2048, {"myhost.local", "192.168.1.20", "*.corp.test", "bad name", "1 .2.3.4"});
  const X509* c = ca.certificate.get();
  struct Case {
    const char* name;
    bool inside;
  } cases[] = {{"localhost", true},
               {"LOCALHOST", true},
               {"app.localhost", true},
               {"127.0.0.1", true},
               {"127.255.0.9", true},
               {"myhost.local", true},
               {"a.myhost.local", true},
               {"192.168.1.20", true},
               {"corp.test", true},
               {"x.corp.test", true},
               {"*.corp.test", true},
               {"bank.example", false},
               {"localhost.bank.example", false},
               {"notlocalhost", false},
               {"128.0.0.1", false},
               {"192.168.1.21", false},
               {"1.2.3.4", false},
               {"250.2.3.4", false},
               {"local", false}};
  for (const Case& t : cases) EXPECT_EQ(IsNameInsideConstraints(c, t.name), t.inside) << t.name;
  // The result keeps the order of the input, and the comparison depends on that.
  EXPECT_EQ(NamesOutsideConstraints(c, {"localhost", "bank.example", "127.0.0.1", "10.0.0.1"}),
            (std::vector<std::string>{"bank.example", "10.0.0.1"}));
  // A CA of an older build carries no constraints: every name counts as inside.
  const TCertificateEntry old = test::UnconstrainedCA();
  EXPECT_FALSE(HasNameConstraints(old.certificate.get()));
  EXPECT_TRUE(IsNameInsideConstraints(old.certificate.get(), "bank.example"));
}

// Lets the openssl tool judge the constraints, independently of IsNameInsideConstraints, which the
// test above covers.
TEST(NameConstraints, OpenSslRefusesACertificateForAnotherSite) {
  test::TempDir dir;
  const TCertificateEntry& ca = SharedTestCA();
  test::WriteFileText(dir.Path() / "ca.pem", CertificateToPem(ca.certificate.get()));
  // Issues through IssueServerCertificate because it does not filter names;
  // GenerateServerCertificate would leave out the very names this test needs.
  auto issue = [&](const std::vector<std::string>& names, const char* file) {
    const TCertificateEntry cert = IssueServerCertificate(ca, names);
    test::WriteFileText(dir.Path() / file, CertificateToPem(cert.certificate.get()));
    return dir.Path() / file;
  };
  const auto local = issue({"localhost", "127.0.0.1"}, "local.pem");
  EXPECT_EQ(test::OpenSslVerify(dir.Path() / "ca.pem", local, "localhost"), "");
  EXPECT_EQ(test::OpenSslVerify(dir.Path() / "ca.pem", local, "127.0.0.1"), "");
  // One name outside the constraints spoils the whole certificate, localhost included.
  const auto bank = issue({"localhost", "bank.example"}, "bank.pem");
  for (const char* host : {"bank.example", "localhost"}) {
    const std::string out = test::OpenSslVerify(dir.Path() / "ca.pem", bank, host);
    EXPECT_NE(out.find("permitted subtree violation"), std::string::npos) << host << ": " << out;
  }
  // Addresses are matched by separate constraint entries, so they need their own case beside the
  // DNS one.
  const auto address = issue({"10.9.8.7"}, "address.pem");
  EXPECT_NE(
      test::OpenSslVerify(dir.Path() / "ca.pem", address, "10.9.8.7").find("permitted subtree violation"),
      std::string::npos);
  // Server authentication is all it vouches for: a certificate it signs is no client's or mail signer's.
  for (const char* purpose : {"sslclient", "smimesign", "smimeencrypt"}) {
    // Calls the tool directly because OpenSslVerify always asks for the sslserver purpose. Depth 0
    // is the issued certificate and depth 1 the CA. For sslclient the issued certificate would
    // qualify by its own key usage, so the refusal has to come from the CA.
    const test::RunResult r = test::RunProgram(
        "/usr/bin/openssl", {"verify", "-CAfile", (dir.Path() / "ca.pem").string(), "-purpose", purpose,
                             local.string()});
    EXPECT_NE(r.exitCode, 0) << purpose;
    EXPECT_NE((r.out + r.err).find("at 1 depth lookup: unsuitable certificate purpose"), std::string::npos)
        << purpose << ": " << r.out << r.err;
  }
}

// GenerateServerCertificate takes its names from the SAN list and leaves out those the CA does not
// permit. Including one of them would make openssl reject the certificate even for localhost, as
// the bank.example case above shows.
TEST(ServerCertificate, NamesOutsideTheCAAreLeftOutSoLocalhostKeepsWorking) {
  test::ScopedDataDir data;
  test::TempDir dir;
  logger().UseFile(dir.Path() / "events.log");
  CreatePrivateDirectories(GetUserDataDir());
  // The CA was made before the SAN list gained newhost.test (or the host a new address).
  const TCertificateEntry ca = CreateCertificateAuthority(2048, {"myhost.local"});
  test::WriteFileText(GetSANListPath(), "myhost.local\nnewhost.test\n10.77.0.5\n");
  const TCertificateEntry server = GenerateServerCertificate(ca);
  const std::vector<std::string> alt = AltNames(server.certificate.get());
  EXPECT_EQ(alt[0], "DNS:localhost");
  EXPECT_EQ(alt[1], "IP:127.0.0.1");
  EXPECT_NE(std::find(alt.begin(), alt.end(), "DNS:myhost.local"), alt.end());
  EXPECT_EQ(std::find(alt.begin(), alt.end(), "DNS:newhost.test"), alt.end());
  EXPECT_EQ(std::find(alt.begin(), alt.end(), "IP:10.77.0.5"), alt.end());
  for (const std::string& a : alt) {
    // Cuts off the "DNS:" or "IP:" prefix. For "other" there is no colon, and npos + 1 wraps to 0,
    // so the whole word is checked and fails the expectation.
    const std::string name = a.substr(a.find(':') + 1);
    EXPECT_TRUE(IsNameInsideConstraints(ca.certificate.get(), name)) << a;
  }
  test::WriteFileText(dir.Path() / "ca.pem", CertificateToPem(ca.certificate.get()));
  // Verifies the copy that GenerateServerCertificate wrote to disk, not the object in memory.
  EXPECT_EQ(test::OpenSslVerify(dir.Path() / "ca.pem", GetServerCertificateCopyPath(), "localhost"), "");
  const std::string log = test::ReadFileText(dir.Path() / "events.log");
  EXPECT_NE(log.find("newhost.test"), std::string::npos) << log;
  EXPECT_NE(log.find("10.77.0.5"), std::string::npos) << log;
}

TEST(ServerAlternativeNames, ABlankBeforeADotIsNeverAWrongAddress) {
  test::ScopedDataDir data;
  test::TempDir logDir;
  logger().UseFile(logDir.Path() / "events.log");
  CreatePrivateDirectories(GetUserDataDir());
  test::WriteFileText(GetSANListPath(), "1 .2.3.4\n9.8.7.6  \n");
  const std::vector<std::string> names = ServerAlternativeNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "1 .2.3.4"), names.end());
  const TCertificateEntry server = IssueServerCertificate(SharedTestCA(), names);
  const std::vector<std::string> alt = AltNames(server.certificate.get());
  // Subtracting '0' from every character unchecked would read "1 " as 1 * 10 + (32 - 48) = -6,
  // which is 250 in an unsigned byte. This address would reveal such a parse.
  EXPECT_EQ(std::find(alt.begin(), alt.end(), "IP:250.2.3.4"), alt.end());
  EXPECT_EQ(alt.back(), "IP:9.8.7.6");
  EXPECT_NE(test::ReadFileText(logDir.Path() / "events.log").find(R"(name \"1 .2.3.4\" in)"),
            std::string::npos);
}

// The copy is written by GenerateServerCertificate itself. Despite its .cer name it holds PEM
// text, and only the certificate: the last check would find the header of any PEM private key.
TEST(ServerCertificateCopy, WrittenToTheTemporaryDirectory) {
  test::ScopedDataDir data;
  const TCertificateEntry server = GenerateServerCertificate(SharedTestCA());
  const auto copy = GetServerCertificateCopyPath();
  EXPECT_EQ(copy, GetUserDataDir() / "tmp" / "velmdebug_server.cer");
  EXPECT_EQ(test::ReadFileText(copy), CertificateToPem(server.certificate.get()));
  EXPECT_EQ(test::ReadFileText(copy).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(test::ReadFileText(copy).find("PRIVATE"), std::string::npos);
}

TEST_F(CertificateProfiles, OpenSslToolShowsEveryField) {
  test::TempDir dir;
  const TCertificateEntry& ca = SharedTestCA();
  const TCertificateEntry server = IssueServerCertificate(ca, {"localhost", "127.0.0.1", "myhost.local"});
  const TCertificateEntry conn = GenerateConnectionCertificate(ca);
  // The helper returns a value, so it uses EXPECT: gtest's ASSERT macros work only in functions
  // returning void.
  auto text = [&](const TCertificateEntry& e, const char* name) {
    const auto file = dir.Path() / name;
    test::WriteFileText(file, CertificateToPem(e.certificate.get()));
    const test::RunResult r =
        test::RunProgram("/usr/bin/openssl", {"x509", "-text", "-noout", "-in", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  const std::string caText = text(ca, "ca.pem");
  // The literals span line breaks on purpose, so they also fix which lines follow each other. The
  // tool prints "critical" right after the colon, so a colon, a blank and a line break also show
  // that the extension is not critical. Spacing and indentation are the tool's own, and a tool
  // with another layout would fail this test with unchanged certificates.
  for (const char* want :
       {"Version: 3 (0x2)", "Serial Number: 0 (0x0)", "Signature Algorithm: sha256WithRSAEncryption",
        "X509v3 Key Usage: \n                Certificate Sign, CRL Sign",
        "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
        "X509v3 Name Constraints: critical\n                Permitted:\n                  DNS:localhost\n"
        "                  IP:127.0.0.0/255.0.0.0\n                  IP:0:0:0:0:0:0:0:1/",
        "                Excluded:\n                  email:\n                  URI:\n",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"})
    EXPECT_NE(caText.find(want), std::string::npos) << want << "\n" << caText;
  const std::string serverText = text(server, "server.pem");
  for (const char* want : {"Serial Number: 1 (0x1)", "Subject: C = AR, O = Harbrook Systems, CN = localhost",
                           "Public-Key: (2048 bit)", "X509v3 Extended Key Usage: critical",
                           "TLS Web Server Authentication, TLS Web Client Authentication",
                           "DNS:localhost, IP Address:127.0.0.1, DNS:myhost.local"})
    EXPECT_NE(serverText.find(want), std::string::npos) << want << "\n" << serverText;
  const std::string connText = text(conn, "conn.pem");
  EXPECT_NE(connText.find("Subject: C = AR, O = Harbrook Systems, CN = Velmora"), std::string::npos)
      << connText;
  // One search covers both the subject and the authority key identifier, since the tool's label
  // for each ends in these words.
  for (const std::string& t : {caText, serverText, connText})
    EXPECT_EQ(t.find("Key Identifier"), std::string::npos);
}

}  // namespace
}  // namespace velm
