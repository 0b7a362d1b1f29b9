/*
 * Turns the messages between agent and worker into JSON text and back. An Encode dumps one object;
 * its Decode passes the text through Parse, which demands an object of bounded nesting, then reads
 * the fields inside Decoded, so that a missing or mistyped field surfaces as std::runtime_error.
 * The key names in the two halves of a pair must stay the same.
 */
#include "documents/RenderWire.h"

#include <stdexcept>

namespace velm::renderwire {

namespace {

// A worker that a file took over could send a value nested deep enough to exhaust the agent's stack when
// copied: frames are read with the bound of page input.
json Parse(const std::string& text) {
  json value;
  try {
    value = ParsePageJson(text);
  } catch (const std::exception&) {
    throw std::runtime_error("render frame: not JSON, or nested too deeply");
  }
  // An array or a bare number is valid JSON too, but the decoders look their fields up by name.
  if (!value.is_object()) throw std::runtime_error("render frame: not a JSON object");
  return value;
}

// Runs read and rewraps the JSON library's exceptions (at for a missing key, get for a wrong type)
// with the message's name in front. A std::runtime_error thrown by a check inside read passes
// through unchanged.
template <typename F>
auto Decoded(const char* what, F&& read) {
  try {
    return read();
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("render frame: bad ") + what + ": " + e.what());
  }
}

}  // namespace

std::string TRenderRequest::Encode() const {
  json members = json::array();
  // A member travels as a pair read back by position, name first: "a.pdf" of type 3 becomes
  // ["a.pdf",3].
  for (const auto& m : Members) members.push_back(json::array({m.Name, m.Type}));
  return json{{"entry", Entry},       {"password", Password}, {"pass", Pass},
              {"ticket", Ticket.ToJson()}, {"members", members},   {"maxPages", MaxPages}}
      .dump();
}

TRenderRequest TRenderRequest::Decode(const std::string& text) {
  const json o = Parse(text);
  return Decoded("request", [&] {
    TRenderRequest r;
    r.Entry = o.at("entry");
    // Only the shape is checked here; the entry's contents are carried along as they came.
    if (!r.Entry.is_object()) throw std::runtime_error("render frame: the entry is not an object");
    r.Password = o.at("password").get<std::string>();
    r.Pass = o.at("pass").get<int>();
    if (r.Pass != 1 && r.Pass != 2) throw std::runtime_error("render frame: bad pass");
    r.Ticket = TPrinterTicket::FromJson(o.at("ticket"));
    for (const json& m : o.at("members"))
      r.Members.push_back({m.at(0).get<std::string>(), m.at(1).get<std::int32_t>()});
    r.MaxPages = o.at("maxPages").get<std::int32_t>();
    return r;
  });
}

std::string TRenderedDocument::Encode() const {
  return json{{"ticket", Ticket.ToJson()}, {"pages", Pages}}.dump();
}

TRenderedDocument TRenderedDocument::Decode(const std::string& text) {
  const json o = Parse(text);
  return Decoded("document", [&] {
    TRenderedDocument d;
    d.Ticket = TPrinterTicket::FromJson(o.at("ticket"));
    d.Pages = o.at("pages").get<std::int32_t>();
    return d;
  });
}

std::string TRenderError::Encode() const { return json{{"text", Text}, {"memory", Memory}}.dump(); }

TRenderError TRenderError::Decode(const std::string& text) {
  const json o = Parse(text);
  return Decoded("error", [&] { return TRenderError{o.at("text").get<std::string>(), o.at("memory").get<bool>()}; });
}

std::string TRenderLog::Encode() const { return json{{"kind", Kind}, {"text", Text}}.dump(); }

TRenderLog TRenderLog::Decode(const std::string& text) {
  const json o = Parse(text);
  return Decoded("log", [&] { return TRenderLog{o.at("kind").get<int>(), o.at("text").get<std::string>()}; });
}

std::string TIconRequest::Encode() const { return json{{"edge", Edge}, {"sizes", Sizes}}.dump(); }

TIconRequest TIconRequest::Decode(const std::string& text) {
  const json o = Parse(text);
  TIconRequest r = Decoded("icon request", [&] {
    TIconRequest request;
    request.Edge = o.at("edge").get<std::int32_t>();
    const json& sizes = o.at("sizes");
    // The count is checked before a size is copied: 64 images pass, 65 are refused.
    if (!sizes.is_array() || sizes.size() > kMaxIcons)
      throw std::runtime_error("render frame: too many icons");
    for (const json& size : sizes) request.Sizes.push_back(size.get<std::uint64_t>());
    return request;
  });
  if (r.Edge < 1 || r.Edge > TIconRenderer::kMaxEdge) throw std::runtime_error("render frame: bad icon edge");
  // Zero is refused as well as too much. A negative number in the JSON converts to a huge unsigned
  // value, so the upper bound catches it.
  for (const std::uint64_t size : r.Sizes)
    if (size == 0 || size > TIconRenderer::kMaxImageBytes)
      throw std::runtime_error("render frame: bad icon size");
  return r;
}

bool WriteFrame(int fd, std::uint8_t type, const std::string& payload) {
  // TFrameReader is built with the same limit, so both ends agree on the longest frame.
  return wire::WriteFrame(fd, type, payload.data(), payload.size(), nullptr, 0, kMaxFrameBytes);
}

}  // namespace velm::renderwire
