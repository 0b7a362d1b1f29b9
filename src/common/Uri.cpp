/*
 * Splits a URI into its parts by cutting string views from the outside in, without decoding
 * anything. ParseUri takes the scheme and authority off the front, then the fragment, the query
 * and the last path segment off the remainder. A malformed authority yields a result marked
 * invalid that keeps just the scheme. UriForLog builds on it to shorten a URI for logging.
 */
#include "common/Uri.h"

#include <charconv>

namespace velm {

TUri ParseUri(std::string_view text, std::string_view defaultScheme) {
  TUri uri;
  std::string_view rest = text;
  const std::size_t schemeEnd = text.find("://");
  // Without "://" no host is looked for: "example.com/a" gives Path "example.com/" and Document
  // "a".
  if (schemeEnd == std::string_view::npos) {
    uri.Protocol = std::string(defaultScheme);
  } else {
    uri.Protocol = std::string(text.substr(0, schemeEnd));
    rest = text.substr(schemeEnd + 3);
    // The authority ends here first, so that an '@' or ':' later in the path is not read as a user
    // name or port.
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    // The last '@' ends the user info and the first ':' inside it splits it: "u:p@x@host" gives
    // user "u", password "p@x" and host "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      const std::size_t colon = userInfo.find(':');
      uri.Username = std::string(userInfo.substr(0, colon));
      if (colon != std::string_view::npos) uri.Password = std::string(userInfo.substr(colon + 1));
      authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // An IPv6 literal has colons of its own, so the port is sought only after ']'. The brackets
    // stay in Host.
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return TUri{uri.Protocol, {}, {}, {}, {}, {}, {}, {}, {}, 0, false};
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return TUri{uri.Protocol, {}, {}, {}, {}, {}, {}, {}, {}, 0, false};
        port = after.substr(1);
        hasPort = true;
      }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (hasPort && !port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return TUri{uri.Protocol, {}, {}, {}, {}, {}, {}, {}, {}, 0, false};
      uri.PortNumber = static_cast<std::uint16_t>(value);
    }
    uri.Host = std::string(host);
    uri.Port = std::string(port);
  }

  // The fragment goes first because it may contain '?': "/a?x=1#b?c" gives Bookmark "b?c" and
  // Params "x=1".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    uri.Bookmark = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    uri.Params = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
    uri.Path = std::string(rest.substr(0, slash + 1));
    uri.Document = std::string(rest.substr(slash + 1));
  } else {
    uri.Document = std::string(rest);
  }
  if (uri.Path.empty() && !uri.Host.empty()) uri.Path = "/";
  return uri;
}

std::string UriForLog(std::string_view text) {
  const TUri uri = ParseUri(text);
  const bool hasAuthority = text.find("://") != std::string_view::npos;
  if (!uri.Valid || !hasAuthority) {
    std::string_view cut = text.substr(0, text.find_first_of("?#"));
    if (const auto at = cut.rfind('@'); at != std::string_view::npos) cut.remove_prefix(at + 1);
    return std::string(cut);
  }
  std::string out = uri.Protocol + "://" + uri.Host;
  if (!uri.Port.empty()) out += ":" + uri.Port;
  return out + uri.Path + uri.Document;
}

}  // namespace velm
