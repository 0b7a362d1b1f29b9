#include "printing/cups/CupsIpp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velm::cups {

bool IppResult::ServerUnavailable() const {
  return !response && (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
                       status == IPP_STATUS_ERROR_INTERNAL || status == IPP_STATUS_ERROR_DEVICE);
}

std::string PrinterUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  return uri;
}

std::string PrinterResource(const std::string& name) { return "/printers/" + name; }

IppPtr NewRequest(ipp_op_t operation, const std::string& printerUri) {
  IppPtr request(ippNewRequest(operation));
  if (!printerUri.empty())
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

void AddRequestedAttributes(ipp_t* request, const std::vector<const char*>& names) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(names.size()), nullptr, names.data());
}

IppResult DoRequest(http_t* http, IppPtr request, const std::string& resource) {
  IppResult result;
  // cupsDoRequest frees the request whatever happens.
  result.response.reset(cupsDoRequest(http, request.release(), resource.c_str()));
  result.status = cupsLastError();
  const char* message = cupsLastErrorString();
  result.message = message ? message : ippErrorString(result.status);
  if (result.message.empty()) result.message = ippErrorString(result.status);
  return result;
}

HttpPtr OpenServerConnection(std::string& error) {
  HttpPtr http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) {
    const char* message = cupsLastErrorString();
    error = message && *message ? message : "connection refused";
  }
  return http;
}

namespace {

// The printer name of a "Default name[/instance] [options]" line of an lpoptions file, or "".
std::string LpoptionsDefault(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return {};
  std::string name;
  char line[4096];
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "Default ", 8) != 0 && std::strncmp(line, "default ", 8) != 0) continue;
    const char* start = line + 8;
    while (*start == ' ' || *start == '\t') ++start;
    const char* end = start;
    while (*end && *end != ' ' && *end != '\t' && *end != '/' && *end != '\n' && *end != '\r') ++end;
    name.assign(start, end);
  }
  std::fclose(file);
  return name;
}

}  // namespace

std::string DefaultPrinterName(http_t* http) {
  const char* env = std::getenv("LPDEST");
  if (!env || !*env) {
    env = std::getenv("PRINTER");
    if (env && !std::strcmp(env, "lp")) env = nullptr;
  }
  if (env && *env) return env;
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string name = LpoptionsDefault(std::string(home) + "/.cups/lpoptions");
    if (!name.empty()) return name;
  }
  const char* serverRoot = std::getenv("CUPS_SERVERROOT");
  std::string name =
      LpoptionsDefault(std::string(serverRoot && *serverRoot ? serverRoot : "/etc/cups") + "/lpoptions");
  if (!name.empty()) return name;

  IppPtr request = NewRequest(IPP_OP_CUPS_GET_DEFAULT);
  AddRequestedAttributes(request.get(), {"printer-name"});
  IppResult result = DoRequest(http, std::move(request));
  return String(result.response.get(), "printer-name");
}

std::string ServerAddress() {
  // libcups keeps the port apart from the host name; a local socket path has none.
  std::string server = cupsServer();
  if (!server.empty() && server.front() != '/') server += ":" + std::to_string(ippPort());
  return server;
}

std::string ServerUnavailableText() {
  // libcups's own text for a server that is not there is the last system error of the attempt (often
  // "Bad file descriptor"), which tells a reader nothing: the address does.
  return "The print server is not reachable at " + ServerAddress();
}

std::string String(ipp_t* ipp, const char* name, const std::string& def) {
  ipp_attribute_t* attr = ipp ? ippFindAttribute(ipp, name, IPP_TAG_ZERO) : nullptr;
  if (!attr || ippGetCount(attr) < 1) return def;
  const char* value = ippGetString(attr, 0, nullptr);
  return value ? value : def;
}

std::vector<std::string> Strings(ipp_t* ipp, const char* name) {
  std::vector<std::string> values;
  ipp_attribute_t* attr = ipp ? ippFindAttribute(ipp, name, IPP_TAG_ZERO) : nullptr;
  if (!attr) return values;
  for (int i = 0; i < ippGetCount(attr); ++i)
    if (const char* value = ippGetString(attr, i, nullptr)) values.emplace_back(value);
  return values;
}

int Integer(ipp_t* ipp, const char* name, int def) {
  ipp_attribute_t* attr = ipp ? ippFindAttribute(ipp, name, IPP_TAG_ZERO) : nullptr;
  if (!attr || ippGetCount(attr) < 1) return def;
  const ipp_tag_t tag = ippGetValueTag(attr);
  if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) return def;
  return ippGetInteger(attr, 0);
}

bool Boolean(ipp_t* ipp, const char* name, bool def) {
  ipp_attribute_t* attr = ipp ? ippFindAttribute(ipp, name, IPP_TAG_BOOLEAN) : nullptr;
  if (!attr || ippGetCount(attr) < 1) return def;
  return ippGetBoolean(attr, 0) != 0;
}

bool Has(ipp_t* ipp, const char* name) { return ipp && ippFindAttribute(ipp, name, IPP_TAG_ZERO) != nullptr; }

int RangeUpper(ipp_t* ipp, const char* name, int def) {
  ipp_attribute_t* attr = ipp ? ippFindAttribute(ipp, name, IPP_TAG_ZERO) : nullptr;
  if (!attr || ippGetCount(attr) < 1) return def;
  int upper = def;
  bool any = false;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    int value = 0;
    if (ippGetValueTag(attr) == IPP_TAG_RANGE) {
      ippGetRange(attr, i, &value);
    } else if (ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      value = ippGetInteger(attr, i);
    } else {
      continue;
    }
    upper = any ? std::max(upper, value) : value;
    any = true;
  }
  return upper;
}

std::string WithoutCredentials(const std::string& uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const auto start = scheme + 3;
  auto end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  const auto at = uri.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return uri;
  return uri.substr(0, start) + uri.substr(at + 1);
}

void ForEachPrinterGroup(ipp_t* response, const std::function<void(ipp_t* group)>& fn) {
  IppPtr group(ippNew());
  auto flush = [&] {
    if (ippFirstAttribute(group.get())) fn(group.get());
    group.reset(ippNew());
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    if (!ippGetName(attr)) {
      flush();
      continue;
    }
    if (ippGetGroupTag(attr) == IPP_TAG_PRINTER) ippCopyAttribute(group.get(), attr, 0);
  }
  flush();
}

}  // namespace velm::cups
