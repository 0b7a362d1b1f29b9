#include "misc/MiscHandler.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "certs/CertificateStore.h"
#include "certs/SessionCertificate.h"
#include "common/HarUtils.h"
#include "misc/NetUtils.h"
#include "printing/PrinterQuestions.h"
#include "protocol/MessageTypes.h"

namespace velm {

namespace {

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const std::string la = LowerAscii(a), lb = LowerAscii(b);
  return la != lb ? la < lb : a < b;
}

// The family names of the installed fonts, sorted ignoring case, each once.
json FontFamilies() {
  using ConfigPtr = std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)>;
  using PatternPtr = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;
  using ObjectSetPtr = std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)>;
  using FontSetPtr = std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)>;
  // A configuration of our own (fontconfig's implicit default one is never freed), reloaded when fonts
  // were installed or removed since it was made. The lock guards config.
  static std::mutex lock;
  static ConfigPtr config(nullptr, FcConfigDestroy);
  std::lock_guard guard(lock);
  if (!config || !FcConfigUptoDate(config.get())) config.reset(FcInitLoadConfigAndFonts());
  if (!config) throw std::runtime_error("Unable to list the fonts: fontconfig is not available");

  PatternPtr pattern(FcPatternCreate(), FcPatternDestroy);
  ObjectSetPtr objects(FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr)), FcObjectSetDestroy);
  if (!pattern || !objects) throw std::runtime_error("Unable to list the fonts");
  FontSetPtr fonts(FcFontList(config.get(), pattern.get(), objects.get()), FcFontSetDestroy);
  if (!fonts) throw std::runtime_error("Unable to list the fonts");
  std::vector<std::string> names;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
      names.emplace_back(reinterpret_cast<const char*>(family));
  }
  std::sort(names.begin(), names.end(), LessIgnoringCase);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::string WrapPublicKeyText(const std::string& base64) {
  auto isBreak = [](char c) {
    return c == '+' || c == '/' || c == '=' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'P') ||
           (c >= 'g' && c <= 'z');
  };
  std::string out;
  out.reserve(base64.size() + base64.size() / 32 + 2);
  std::size_t column = 0;
  for (std::size_t i = 0; i < base64.size(); ++i) {
    out.push_back(base64[i]);
    ++column;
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
      return json{{"result", FontFamilies()}};
    case kSerialPortsList:
      return json{{"result", ListSerialPorts()}};
    case kMacAddress:
      return json{{"result", TNetUtils::GetMACAddress()}};
    case kGetUser:
      return json{{"result", GetCurrentUserName()}};

    case kSessionCertificate: {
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

    default:
      return json::object();
  }
}

}  // namespace velm
