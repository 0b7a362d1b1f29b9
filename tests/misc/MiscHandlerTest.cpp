// The miscellaneous requests through the agent's dispatcher, and the machine facts behind them.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "certs/SessionCertificate.h"
#include "common/Base64.h"
#include "common/HarUtils.h"
#include "misc/MiscHandler.h"
#include "misc/NetUtils.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "support/RecordingConnection.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::RecordingConnection;
using test::TestCAStore;

// Fixture that drives requests through a real subscriber manager whose connection only records
// what is sent, so a test reads replies back as JSON envelopes. The manager holds the session
// certificate state, so a new one for each test means no test inherits a certificate from another.
class MiscRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is redirected before the manager exists, so whatever the manager logs from its
    // creation on lands in the file that the decryption test reads back.
    logger().UseFile(dir_.Path() / "events.log");
    connection_ = std::make_shared<RecordingConnection>();
    manager_ = CreateSubscriberManager(connection_, nullptr, TestCAStore(), AgentMessageTypes());
  }
  // Runs before the members are destroyed, so the manager shuts down while the connection and the
  // log directory still exist.
  void TearDown() override { manager_->Shutdown(); }

  // Sends a request and waits for its end marker; returns the envelopes of the request, parsed.
  std::vector<json> Request(const std::string& id, const std::string& type,
                            const json& data = json::object()) {
    return test::SendRequest(*manager_, *connection_, id, type, data);
  }
  // The "result" of a request answered with one result and the end marker.
  json ResultOf(const std::string& id, const std::string& type) {
    auto envelopes = Request(id, type);
    EXPECT_EQ(envelopes.size(), 2u) << type;
    // ASSERT macros cannot be used in a function that returns a value, so a wrong count is
    // recorded and the early return keeps the indexing below in range. The caller then gets a JSON
    // null.
    if (envelopes.size() != 2) return nullptr;
    EXPECT_EQ(envelopes[0]["type"], "message");
    // The id is pasted into JSON text, so it must need no escaping. Comparing parsed values leaves
    // the key order out of the check.
    EXPECT_EQ(envelopes[1], json::parse(R"({"id":")" + id + R"(","type":"message","last":true})"));
    return envelopes[0]["data"]["result"];
  }

  // Declared first and so destroyed last: the directory outlives the manager and the connection.
  test::TempDir dir_;
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
};

// A line ends after the first character from the break set at column 64 or later, so lines can be
// longer than 64. With 63 As and then QZafg12, columns 64 to 67 hold Q, Z, a and f, which do not
// break; g at column 68 does, and 12 starts the next line. No CR LF follows the end of the text.
TEST(PublicKeyWrap, BreaksAfterTheFirstBreakCharacterAtColumn64OrBeyond) {
  const std::string a63(63, 'A'), a64(64, 'A');
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"short text", "AB+/", "AB+/"},
      {"break character at column 64", a64 + "xyz", a64 + "\r\nxyz"},
      {"nothing after the last line", a64, a64},
      {"Q-Z and a-f do not break", a63 + "QZaf" + "g" + "12", a63 + "QZafg\r\n12"},
      {"digits, + / = break", a63 + "R9" + "x", a63 + "R9\r\nx"},
      {"the count restarts after a break", std::string(130, '/'),
       std::string(64, '/') + "\r\n" + std::string(64, '/') + "\r\n//"},
      {"no break character at all", a63 + "QQQQ", a63 + "QQQQ"},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapPublicKeyText(c.in), c.out) << c.name;
}

TEST_F(MiscRequests, PingAboutUpdateAndUser) {
  // The ping answer carries its data directly, without a "result" member, so ResultOf does not fit
  // here.
  EXPECT_EQ(Request("p", "ping")[0]["data"], json::parse(R"({"pong":null})"));
  EXPECT_EQ(ResultOf("a", "about"), GetVersion());
  // The line above compares the reply with the same function, so the four-part numeric form is
  // checked separately.
  EXPECT_TRUE(std::regex_match(GetVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  EXPECT_EQ(ResultOf("u", "update"), "Not implemented yet");
  EXPECT_EQ(ResultOf("g", "get_user"), GetCurrentUserName());
}

TEST_F(MiscRequests, FontsAreTheFontconfigFamiliesSorted) {
  json fonts = ResultOf("f", "fonts_list");
  ASSERT_TRUE(fonts.is_array());
  std::vector<std::string> names = fonts.get<std::vector<std::string>>();
  // What fontconfig's own tool lists, each family by its first name.
  test::RunResult listed = test::RunProgram("/usr/bin/fc-list", {"--format", "%{family[0]}\\n"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::string> expected;
  // The tool can print a family once per font file, so the lines are sorted and then made unique;
  // std::unique drops only adjacent duplicates.
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) expected.push_back(line);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // The content is compared on a copy in byte order, which also fails if the reply repeats a
  // family. The untouched list is kept for the order check.
  std::vector<std::string> got = names;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // The reply is ordered without regard to ASCII case, so a plain byte comparison would reject a
  // lower-case name placed before an upper-case one. Names that differ only in case may come in
  // either order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  }));
}

TEST_F(MiscRequests, MacAddressAndSerialPortsOfThisMachine) {
  json mac = ResultOf("m", "mac_address");
  ASSERT_TRUE(mac.is_string());
  // An empty address is a valid answer on a machine where no interface qualifies, such as a
  // container with loopback alone.
  if (!mac.get<std::string>().empty()) {
    EXPECT_TRUE(std::regex_match(mac.get<std::string>(), std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}"))) << mac;
    bool found = false;
    // The sysfs file ends with a newline, so the address is matched as a prefix at position 0
    // rather than by equality.
    for (const auto& itf : fs::directory_iterator("/sys/class/net"))
      found |= test::ReadFileText(itf.path() / "address").find(mac.get<std::string>()) == 0;
    EXPECT_TRUE(found) << mac;
  }
  json ports = ResultOf("s", "serial_ports_list");
  ASSERT_TRUE(ports.is_array());
  for (const json& port : ports) {
    struct stat st {};
    ASSERT_EQ(::stat(port.get<std::string>().c_str(), &st), 0) << port;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << port;
  }
}

// Writes a sysfs attribute file (and its directories).
void Attribute(const fs::path& path, const std::string& value) {
  fs::create_directories(path.parent_path());
  // The newline imitates sysfs, so the code that reads the attribute has to strip it; an empty
  // value becomes a file with just a newline.
  test::WriteFileText(path, value + "\n");
}

// One simulated interface; each field other than the name becomes an attribute file under
// class/net/<name>, with sent written as statistics/tx_bytes.
struct NetInterface {
  std::string name;
  int index, type;
  std::string operstate;
  long long sent;
  std::string address;
};

// The answer is the address of the interface with the lowest ifindex among those that qualify:
// operstate up, bytes sent above zero, and a type such as 1 or 801. For eth2 (9), wlan0 (6) and lo
// (1), lo drops out and 6 comes before 9, so wlan0 wins although eth2 sorts first by name.
TEST(NetUtils, MacAddressOfTheFirstQualifyingInterface) {
  const NetInterface lo{"lo", 1, 772, "unknown", 5000, "00:00:00:00:00:00"};
  const NetInterface ppp{"ppp0", 2, 512, "up", 700, ""};
  const NetInterface ethDown{"eth0", 3, 1, "down", 100, "02:00:00:00:00:03"};
  const NetInterface ethSilent{"eth1", 4, 1, "up", 0, "02:00:00:00:00:04"};
  // The one address with upper-case letters, so the case that picks it also shows the conversion
  // to lower case.
  const NetInterface wlan{"wlan0", 6, 1, "up", 42, "A4:5E:60:C1:D2:E3"};
  const NetInterface ethLater{"eth2", 9, 1, "up", 10, "02:00:00:00:00:09"};
  const NetInterface wifiRaw{"mon0", 5, 801, "up", 8, "0a:0b:0c:0d:0e:0f"};
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    std::string expected;
  } cases[] = {
      {"only loopback and a point-to-point link", {lo, ppp}, ""},
      {"down and silent interfaces are skipped", {lo, ethDown, ethSilent, ethLater}, "02:00:00:00:00:09"},
      {"interface index order, not name order, and lower case", {ethLater, wlan, lo}, "a4:5e:60:c1:d2:e3"},
      {"an 802.11 interface", {lo, wifiRaw, ethLater}, "0a:0b:0c:0d:0e:0f"},
      {"no interfaces at all", {}, ""},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps interfaces of an earlier case from being found.
    test::TempDir sys;
    // Made even when the case has no interfaces, so that case reads an empty directory; the
    // missing directory is checked after the loop.
    fs::create_directories(sys.Path() / "class/net");
    for (const NetInterface& itf : c.interfaces) {
      const fs::path dir = sys.Path() / "class/net" / itf.name;
      Attribute(dir / "ifindex", std::to_string(itf.index));
      Attribute(dir / "type", std::to_string(itf.type));
      Attribute(dir / "operstate", itf.operstate);
      Attribute(dir / "statistics/tx_bytes", std::to_string(itf.sent));
      Attribute(dir / "address", itf.address);
    }
    EXPECT_EQ(TNetUtils::GetMACAddress(sys.Path()), c.expected) << c.name;
  }
  EXPECT_EQ(TNetUtils::GetMACAddress("/nonexistent"), "");
}

// A port is listed when its sysfs entry has a device link and a node exists under dev. The ttyS
// entries must also have a readable, non-zero type: ttyS1 with 0 and ttyS3 without one are left
// out, while ttyUSB0 needs none. Numbers sort by value, so ttyS2 comes before ttyS10.
TEST(NetUtils, SerialPortsAreRealDevicesInNaturalOrder) {
  test::TempDir sys, dev;
  struct Tty {
    std::string name;
    bool device;
    const char* uartType;  // null: no type attribute (USB and ACM ports)
  } ttys[] = {
      {"tty0", false, nullptr},   {"console", false, nullptr}, {"ptmx", false, nullptr},
      {"ttyS0", true, "4"},       {"ttyS1", true, "0"},        {"ttyS10", true, "4"},
      {"ttyS2", true, "4"},       {"ttyUSB0", true, nullptr},  {"ttyACM0", true, nullptr},
      {"ttyUSB1", true, nullptr},  // no node under /dev: unplugged
      {"ttyS3", true, nullptr},    // a UART whose type cannot be read: not known to be a port
  };
  for (const Tty& t : ttys) {
    const fs::path dir = sys.Path() / "class/tty" / t.name;
    fs::create_directories(dir);
    // The link only needs a target that exists, so it points at the temporary root.
    if (t.device) fs::create_directory_symlink(sys.Path(), dir / "device");
    if (t.uartType) Attribute(dir / "type", t.uartType);
    // Ordinary files stand for the device nodes, so the listing must not require character
    // devices.
    if (t.name != "ttyUSB1") test::WriteFileText(dev.Path() / t.name, "");
  }
  const std::string d = dev.Path().string() + "/";
  EXPECT_EQ(ListSerialPorts(sys.Path(), dev.Path()),
            (std::vector<std::string>{d + "ttyACM0", d + "ttyS0", d + "ttyS2", d + "ttyS10", d + "ttyUSB0"}));
  // The names come from sysfs, so nodes under dev alone yield nothing.
  EXPECT_TRUE(ListSerialPorts("/nonexistent", dev.Path()).empty());
}

// The Base64 DER of a CMS EnvelopedData message for the certificate, made by the openssl tool.
std::string EncryptWithOpensslCms(const fs::path& dir, const std::string& certificatePem,
                                  const std::string& text, const std::vector<std::string>& options) {
  // The file names are fixed, so each call overwrites the files of the previous one in the same
  // directory.
  test::WriteFileText(dir / "recipient.pem", certificatePem);
  test::WriteFileText(dir / "plain.txt", text);
  // The -binary option keeps openssl from translating line endings, so the decrypted bytes can be
  // compared exactly with the text.
  std::vector<std::string> args = {"cms",
                                   "-encrypt",
                                   "-binary",
                                   "-in",
                                   (dir / "plain.txt").string(),
                                   "-outform",
                                   "DER",
                                   "-out",
                                   (dir / "message.der").string()};
  // options: the content cipher first, then options of the recipient (-keyopt ...).
  args.push_back(options.at(0));
  // The recipient goes before the remaining options because openssl applies -keyopt to the
  // recipient named before it.
  args.push_back("-recip");
  args.push_back((dir / "recipient.pem").string());
  args.insert(args.end(), options.begin() + 1, options.end());
  test::RunResult run = test::RunProgram("/usr/bin/openssl", args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return Base64Encode(test::ReadFileText(dir / "message.der"));
}

TEST_F(MiscRequests, SessionCertificateAndItsPublicKey) {
  json result = ResultOf("c", "session_certificate");
  ASSERT_TRUE(result.is_object());
  const std::string pem = result["certificate"];
  // The BIO reads the string's memory in place, so pem must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(certificate) << pem;
  // Matching names only show which issuer is claimed; the signature check with the authority's key
  // proves it. X509_verify can return a negative value on error, hence the comparison with exactly
  // 1.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(certificate.get()),
                          X509_get_subject_name(TestCAStore()->First().certificate.get())),
            0);
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(TestCAStore()->First().certificate.get())), 1);

  // The public key block: markers with CR LF, lines broken by the break-set rule, the key of the certificate.
  const std::string key = result["public_key"];
  const std::string begin = "-----BEGIN RSA PUBLIC KEY-----\r\n", end = "\r\n-----END RSA PUBLIC KEY-----";
  ASSERT_EQ(key.rfind(begin, 0), 0u) << key;
  // Stops the test before the substr lengths below could wrap around, and also rules out an empty
  // body.
  ASSERT_GT(key.size(), begin.size() + end.size());
  ASSERT_EQ(key.substr(key.size() - end.size()), end) << key;
  const std::string body = key.substr(begin.size(), key.size() - begin.size() - end.size());
  std::string joined;
  std::size_t start = 0;
  // Each line that ends in CR LF must have at least 64 characters. The remainder after the last
  // break is added after the loop without that check, since it may be shorter.
  for (std::size_t pos; (pos = body.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    const std::string line = body.substr(start, pos - start);
    EXPECT_GE(line.size(), 64u);
    joined += line;
  }
  joined += body.substr(start);
  EXPECT_EQ(joined, RsaPublicKeyBase64(certificate.get()));
  std::vector<std::uint8_t> der = Base64Decode(joined);
  // d2i_PublicKey advances the pointer it is given, so it gets a separate one instead of the
  // buffer's own.
  const unsigned char* p = der.data();
  EVP_PKEY* parsed = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(parsed, X509_get0_pubkey(certificate.get())), 1);
  EVP_PKEY_free(parsed);

  // The certificate is made once per connection.
  EXPECT_EQ(ResultOf("c2", "session_certificate")["certificate"], pem);
  // Another connection gets its own.
  auto other = CreateSubscriberManager(connection_, nullptr, TestCAStore(), AgentMessageTypes());
  // Both managers share one recording connection, so the count taken before the request marks
  // where the new replies begin: the result at this index and the end marker after it.
  const std::size_t before = connection_->Count();
  other->HandleText(R"({"id":"c3","type":"session_certificate"})");
  ASSERT_TRUE(connection_->WaitFor(before + 2));
  EXPECT_NE(json::parse(connection_->Texts()[before])["data"]["result"]["certificate"], pem);
}

TEST_F(MiscRequests, TextsEncryptedForTheSessionCertificateDecrypt) {
  EXPECT_THROW(manager_->DecryptText("AAAA"), std::runtime_error);  // no session certificate yet
  const std::string pem = ResultOf("c", "session_certificate")["certificate"];
  // Non-ASCII letters, an ampersand and quotes show that the bytes come back unchanged.
  const std::string secret = "pässwörd & more: \"quoted\"";
  // Each row starts with the content cipher, as EncryptWithOpensslCms expects. The middle row
  // switches the recipient's RSA padding to OAEP; the others use the tool's default.
  const std::vector<std::vector<std::string>> cipherOptions = {
      {"-aes256"}, {"-aes128", "-keyopt", "rsa_padding_mode:oaep"}, {"-des3"}};
  for (const auto& options : cipherOptions) {
    std::string base64 = EncryptWithOpensslCms(dir_.Path(), pem, secret, options);
    EXPECT_EQ(manager_->DecryptText(base64), secret) << options[0];
  }

  // Texts that do not decrypt fail with a reason; the secret never reaches the event log.
  TCertificateEntry stranger = CreateCertificateAuthority(2048);
  const std::string forStranger =
      EncryptWithOpensslCms(dir_.Path(), CertificatePem(stranger.certificate.get()), secret, {"-aes256"});
  // The inputs go wrong at different depths: characters outside Base64, valid Base64 that is no
  // CMS message, and a well-formed message for another key.
  const std::string bad[] = {"not base64 at all!", Base64Encode(std::string("plain bytes")), forStranger, ""};
  for (const std::string& text : bad) {
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
      manager_->DecryptText(text);
      ADD_FAILURE() << "decrypted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Unable to decrypt the text"), std::string::npos) << e.what();
    }
  }
  // Read after both loops, so the log covers the successful decryptions as well as the failed
  // ones. Searching for the first word alone finds the secret even if its quotes were escaped.
  std::ifstream log(dir_.Path() / "events.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("pässwörd"), std::string::npos);
}

TEST_F(MiscRequests, FailuresAreReportedThenFinished) {
  // Without a certificate authority the connection certificate cannot be issued.
  auto withoutCA = CreateSubscriberManager(connection_, nullptr, nullptr, AgentMessageTypes());
  const std::size_t before = connection_->Count();
  withoutCA->HandleText(R"({"id":"n","type":"session_certificate"})");
  ASSERT_TRUE(connection_->WaitFor(before + 2));
  const auto texts = connection_->Texts();
  // Compared as raw text, so the key order and spacing of the envelope are fixed here too.
  EXPECT_EQ(
      texts[before],
      R"({"id":"n","type":"error","data":"No certificate authority is available to issue the session certificate"})");
  // A failed request ends with the same marker as a successful one, so a client waiting for "last"
  // is released in both cases.
  EXPECT_EQ(texts[before + 1], R"({"id":"n","type":"message","last":true})");
}

}  // namespace
}  // namespace velm
