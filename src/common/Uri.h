// The one URL parser of the agent: request targets and page origins (server), URLs of the HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velm {

// The parts of a URL of the form scheme://[user[:password]@]host[:port][/dir/][document][?params][#bookmark].
// A text without "://" has no host: it is all path (so the text "null" that browsers send as the origin of
// local files yields an empty host). An IPv6 host keeps its brackets ("[::1]").
struct TUri {
  std::string Protocol;  // the scheme, or the default scheme when the text names none
  std::string Username;
  std::string Password;
  std::string Host;
  std::string Port;      // as written; empty when absent
  std::string Path;      // the directory part: from the first "/" up to and including the last "/"
  std::string Document;  // what follows the directory up to "?" or "#"
  std::string Params;    // after "?", without it
  std::string Bookmark;  // after "#", without it
  // The explicit port as a number; 0 when absent.
  std::uint16_t PortNumber = 0;
  // False when the authority is malformed (a port that is not a number from 0 to 65535, an unclosed "["):
  // every field except Protocol is then empty.
  bool Valid = true;
};

TUri ParseUri(std::string_view text, std::string_view defaultScheme = "http");

// A URL as it may be logged or shown: scheme, host, port and path only. The user information (which may hold
// a password) and the query and fragment (which often carry tokens) are left out; a text whose authority
// cannot be parsed is cut at its first "?" or "#" and loses anything up to an "@".
std::string UriForLog(std::string_view text);

}  // namespace velm
