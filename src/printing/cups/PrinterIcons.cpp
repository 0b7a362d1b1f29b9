#include "printing/cups/PrinterIcons.h"

#include <cups/cups.h>

#include <algorithm>
#include <map>

#include "common/Base64.h"
#include "common/HarUtils.h"
#include "printing/IconRenderer.h"
#include "printing/cups/CupsIpp.h"

namespace velm {

namespace {

// An icon larger than the renderer takes is not fetched to the end.
constexpr std::size_t kMaxIconBytes = TIconRenderer::kMaxImageBytes;
// Printers answer on the local network or not at all: a printer that is off must not hold the list long.
constexpr int kDeviceTimeoutMs = 2000;

struct UriParts {
  std::string scheme, host, resource;
  int port = 0;
};

bool SplitUri(const std::string& uri, UriParts& parts) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return false;
  parts = {scheme, host, resource, port};
  return true;
}

// GET of a resource on an open connection; the body, limited in size.
bool HttpGetBody(http_t* http, const std::string& resource, std::string& body) {
  httpClearFields(http);
  if (httpGet(http, resource.c_str()) != 0) {
    if (httpReconnect2(http, kDeviceTimeoutMs, nullptr) != 0 || httpGet(http, resource.c_str()) != 0)
      return false;
  }
  http_status_t status;
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  if (status != HTTP_STATUS_OK) {
    httpFlush(http);
    return false;
  }
  char buffer[16384];
  ssize_t n = 0;
  while ((n = httpRead2(http, buffer, sizeof buffer)) > 0) {
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > kMaxIconBytes) {
      httpFlush(http);
      return false;
    }
  }
  return !body.empty();
}

// GET of an absolute http or https URI with its own short-lived connection.
bool FetchUri(const std::string& uri, std::string& body) {
  UriParts parts;
  if (!SplitUri(uri, parts) || (parts.scheme != "http" && parts.scheme != "https")) return false;
  const http_encryption_t encryption =
      parts.scheme == "https" ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
  cups::HttpPtr http(httpConnect2(parts.host.c_str(), parts.port, nullptr, AF_UNSPEC, encryption, 1,
                                  kDeviceTimeoutMs, nullptr));
  if (!http) return false;
  httpSetTimeout(http.get(), kDeviceTimeoutMs / 1000.0, nullptr, nullptr);
  return HttpGetBody(http.get(), parts.resource, body);
}

// The printer's own icons (IPP printer-icons of the device behind an ipp or ipps queue).
std::vector<std::string> DeviceIcons(const std::string& deviceUri) {
  UriParts parts;
  if (!SplitUri(deviceUri, parts) || (parts.scheme != "ipp" && parts.scheme != "ipps")) return {};
  const http_encryption_t encryption =
      parts.scheme == "ipps" ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED;
  cups::HttpPtr http(httpConnect2(parts.host.c_str(), parts.port, nullptr, AF_UNSPEC, encryption, 1,
                                  kDeviceTimeoutMs, nullptr));
  if (!http) return {};
  httpSetTimeout(http.get(), kDeviceTimeoutMs / 1000.0, nullptr, nullptr);
  cups::IppPtr request = cups::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, cups::WithoutCredentials(deviceUri));
  cups::AddRequestedAttributes(request.get(), {"printer-icons"});
  cups::IppResult result = cups::DoRequest(http.get(), std::move(request), parts.resource);
  if (!result.Ok()) return {};
  return cups::Strings(result.response.get(), "printer-icons");
}

// printer-icons lists up to three sizes, smallest first (48, 128 and 512 pixels in IPP's words): the
// smallest that is not smaller than the edge wanted, else the largest there is.
std::vector<std::string> PreferredOrder(const std::vector<std::string>& icons, int edge) {
  std::vector<std::string> order = icons;
  const std::size_t best = edge <= 48 ? 0 : edge <= 128 ? 1 : 2;
  if (!order.empty())
    std::rotate(order.begin(), order.begin() + std::min(best, order.size() - 1), order.end());
  return order;
}

}  // namespace

int TPrinterIconCache::PixelSize(int size) {
  switch (size) {
    case 1:
      return 16;
    case 3:
      return 48;
    case 4:
      return 256;
    default:
      return 32;
  }
}

TPrinterIconCache::TPrinterIconCache(int size, const std::vector<TPrinterIconSource>& printers) {
  const int edge = PixelSize(size);
  std::string error;
  cups::HttpPtr server = cups::OpenServerConnection(error);
  // Queues of one device share its icons: fetch them once.
  std::map<std::string, std::string> deviceIcons;
  // The fetched images, each once, and per printer its image (-1: none).
  std::vector<std::string> images;
  std::vector<int> imageIndex;
  for (const TPrinterIconSource& printer : printers) {
    std::string png;
    for (const std::string& uri : PreferredOrder(printer.IconUris, edge)) {
      UriParts parts;
      // The server's icons are asked for on the server's own connection, whatever host its URI names.
      if (server && SplitUri(uri, parts) && HttpGetBody(server.get(), parts.resource, png)) break;
      png.clear();
    }
    if (png.empty() && !printer.DeviceUri.empty()) {
      auto known = deviceIcons.find(printer.DeviceUri);
      if (known == deviceIcons.end()) {
        std::string fetched;
        for (const std::string& uri : PreferredOrder(DeviceIcons(printer.DeviceUri), edge)) {
          if (FetchUri(uri, fetched)) break;
          fetched.clear();
        }
        known = deviceIcons.emplace(printer.DeviceUri, fetched).first;
      }
      png = known->second;
    }
    names_.push_back(printer.Name);
    if (png.empty()) {
      imageIndex.push_back(-1);
      continue;
    }
    const auto found = std::find(images.begin(), images.end(), png);
    imageIndex.push_back(static_cast<int>(found - images.begin()));
    if (found == images.end()) images.push_back(std::move(png));
  }
  // The images are decoded by the renderer, never here; the agent only encodes its answers as text.
  std::vector<std::string> squares;
  if (const auto renderer = TheIconRenderer(); renderer && !images.empty())
    squares = renderer->SquarePngs(images, edge);
  squares.resize(images.size());
  std::vector<int> textIndex(images.size(), -1);
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (squares[i].empty()) continue;
    const std::string text = Base64Encode(squares[i].data(), squares[i].size());
    const auto found = std::find(icons_.begin(), icons_.end(), text);
    textIndex[i] = static_cast<int>(found - icons_.begin());
    if (found == icons_.end()) icons_.push_back(text);
  }
  for (const int image : imageIndex)
    iconIndex_.push_back(image < 0 ? -1 : textIndex[static_cast<std::size_t>(image)]);
}

std::string TPrinterIconCache::GetPrinterIcon(const std::string& printerName) const {
  if (icons_.empty()) return {};
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (EqualsIgnoreCaseAscii(names_[i], printerName))
      return iconIndex_[i] >= 0 ? icons_[static_cast<std::size_t>(iconIndex_[i])] : std::string();
  return {};
}

}  // namespace velm
