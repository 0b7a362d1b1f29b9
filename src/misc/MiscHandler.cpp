/*
 * Answers a page's one-off queries. Answer picks the reply by message code, and IsSlow names the
 * codes whose work can take long; the two switches are separate, so a new code that may block
 * needs an entry in both. The paper and tray queries pass the request data on, while the other
 * codes ignore it.
 */
#include "misc/MiscHandler.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "certs/CertificateStore.h"
#include "certs/SessionCertificate.h"
#include "common/HarUtils.h"
#include "misc/NetUtils.h"
#include "printing/Fonts.h"
#include "printing/PrinterQuestions.h"
#include "protocol/MessageTypes.h"

namespace velm {

namespace {}  // namespace

// Breaks the text with CR LF after the first character from column 64 on that isBreak accepts, so
// lines can be longer than 64. Q to Z and a to f do not qualify: if character 64 is Q and
// character 65 is 7, the line has 65 characters.
std::string WrapPublicKeyText(const std::string& base64) {
  auto isBreak = [](char c) {
    return c == '+' || c == '/' || c == '=' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'P') ||
           (c >= 'g' && c <= 'z');
  };
  std::string out;
  // Breaks are at least 64 characters apart and add two each, so size / 32 covers them without
  // another allocation.
  out.reserve(base64.size() + base64.size() / 32 + 2);
  std::size_t column = 0;
  for (std::size_t i = 0; i < base64.size(); ++i) {
    out.push_back(base64[i]);
    ++column;
    // No break follows the last character, since the caller puts its own before the END line; a
    // text of exactly 64 characters stays on one line.
    if (column >= 64 && isBreak(base64[i]) && i + 1 < base64.size()) {
      out.append("\r\n");
      column = 0;
    }
  }
  return out;
}

TMiscHandler::TMiscHandler(SubscriberManager& manager, int code, std::string id)
    : TOneShotHandler(manager, code, std::move(id)) {}

bool TMiscHandler::IsSlow() const {
  // An RSA key generation, fontconfig's first scan of the font directories, a printer query that waits
  // for the print server.
  switch (Code()) {
    case kFontsList:
    case kSessionCertificate:
    case kGetDefaultPaperName:
    case kGetDefaultTrayName:
    case kGetPaperInfo:
    case kGetPapers:
    case kGetTrays:
      return true;
    default:
      return false;
  }
}

json TMiscHandler::Answer(const json& data) {
  switch (Code()) {
    // "ping" shows the shape of every handler: read the parameters (none here), compute the reply object,
    // return it; Start sends it with the end marker, or the error text and the end marker on a throw.
    case kPing:
      return json{{"pong", nullptr}};

    case kAbout:
      return json{{"result", GetVersion()}};
    case kUpdate:
      return json{{"result", "Not implemented yet"}};
    case kFontsList:
      return json{{"result", ListFontFamilies()}};
    case kSerialPortsList:
      return json{{"result", ListSerialPorts()}};
    case kMacAddress:
      return json{{"result", TNetUtils::GetMACAddress()}};
    case kGetUser:
      return json{{"result", GetCurrentUserName()}};

    case kSessionCertificate: {
      // The locked pointer keeps the connection's manager alive while the certificate reference
      // obtained from it is in use.
      auto manager = Manager.lock();
      if (!manager) throw std::runtime_error("The connection has ended");
      const TCertificateEntry& certificate = manager->SessionCertificate();
      std::string publicKey = "-----BEGIN RSA PUBLIC KEY-----\r\n" +
                              WrapPublicKeyText(RsaPublicKeyBase64(certificate.certificate.get())) +
                              "\r\n-----END RSA PUBLIC KEY-----";
      return json{{"result", json{{"certificate", CertificatePem(certificate.certificate.get())},
                                  {"public_key", std::move(publicKey)}}}};
    }

    case kGetDefaultPaperName:
      return json{{"result", GetDefaultPaperName(data)}};
    case kGetDefaultTrayName:
      return json{{"result", GetDefaultTrayName(data)}};
    case kGetPaperInfo:
      return json{{"result", GetPaperInfo(data)}};
    case kGetPapers:
      return json{{"result", GetPapers(data)}};
    case kGetTrays:
      return json{{"result", GetTrays(data)}};

    // A code without a case is answered with an empty object, not with an error.
    default:
      return json::object();
  }
}

}  // namespace velm
