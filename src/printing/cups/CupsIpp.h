// Small helpers around libcups for the printer device layer and the printer information: owned IPP
// messages and connections, the request round trip with its error text, and attribute look-ups.
//
// Connections: CUPS_HTTP_DEFAULT is libcups' per-thread connection to the server that CUPS_SERVER (or the
// client configuration) names. Documents use a connection of their own (OpenServerConnection) so that a
// document being streamed never shares a connection with other requests.
#pragma once

#include <cups/cups.h>
#include <cups/ipp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velm::cups {

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

struct HttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpDeleter>;

// The result of one request: the response (null when none came) and the status with its text.
struct IppResult {
  IppPtr response;
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  std::string message;
  bool Ok() const { return response && status <= IPP_STATUS_OK_EVENTS_COMPLETE; }
  // No answer at all: the print server is not running or not reachable.
  bool ServerUnavailable() const;
};

// "ipp://localhost/printers/<name>", the URI libcups itself uses for a queue on the server.
std::string PrinterUri(const std::string& name);
// "/printers/<name>", the resource of requests about a queue.
std::string PrinterResource(const std::string& name);

// A new request with the operation attributes every request carries (charset, language, and the
// requesting user); printerUri is added when not empty.
IppPtr NewRequest(ipp_op_t operation, const std::string& printerUri = {});
void AddRequestedAttributes(ipp_t* request, const std::vector<const char*>& names);

// Sends the request (taken over) and reads the response. http may be CUPS_HTTP_DEFAULT.
IppResult DoRequest(http_t* http, IppPtr request, const std::string& resource = "/");

// A new connection to the print server of this thread's client configuration.
HttpPtr OpenServerConnection(std::string& error);

// The user's default printer as lp chooses it: LPDEST, else PRINTER (unless "lp"), else the "Default" line
// of the user's lpoptions, then of the client configuration's lpoptions, else the server's default
// printer; "" when there is none. (cupsGetDefault2 gives the same answer but has the server send every
// attribute of the default printer, which costs several milliseconds.)
std::string DefaultPrinterName(http_t* http = CUPS_HTTP_DEFAULT);

// The print server this thread asks: a socket path, or host:port.
std::string ServerAddress();
// "The print server is not reachable at <ServerAddress()>": the text of every request that got no answer.
std::string ServerUnavailableText();

// Attribute look-ups; missing attributes give the default.
std::string String(ipp_t* ipp, const char* name, const std::string& def = {});
std::vector<std::string> Strings(ipp_t* ipp, const char* name);
int Integer(ipp_t* ipp, const char* name, int def = 0);
bool Boolean(ipp_t* ipp, const char* name, bool def = false);
bool Has(ipp_t* ipp, const char* name);
// The upper bound of a rangeOfInteger attribute (or the largest value of an integer list).
int RangeUpper(ipp_t* ipp, const char* name, int def = 0);

// Calls fn with the printer attributes of each printer of a response, one printer at a time (the response
// separates printers by unnamed entries); each group is a copy of its own.
void ForEachPrinterGroup(ipp_t* response, const std::function<void(ipp_t* group)>& fn);

// A URI without user name and password ("socket://user:secret@host:9100" -> "socket://host:9100").
std::string WithoutCredentials(const std::string& uri);

}  // namespace velm::cups
