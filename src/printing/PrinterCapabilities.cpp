/*
 * Answers questions about a printer's abilities, maps IPP values to the device's enums, and
 * carries a ticket through JSON. ToJson and FromJson are mirror images: keys, array positions and
 * enum numbers must change in both together. Reading is strict, so a missing key or wrong type
 * ends in std::runtime_error, whereas the IPP mappings accept any value and fall back to portrait
 * or one-sided.
 */
#include "printing/PrinterCapabilities.h"

#include <algorithm>
#include <stdexcept>

#include "common/HarUtils.h"

namespace velm {

// Matches by prefix, so either binding edge is enough; an empty list gives false.
bool TPrinterCapabilities::DuplexSupported() const {
  return std::any_of(Sides.begin(), Sides.end(), [](const std::string& s) { return StartsWith(s, "two-sided"); });
}

// Bounds are inclusive. A printer without custom sizes has all zeros here, and the two maximum
// checks keep a 0 by 0 request from passing against them.
bool TPrinterCapabilities::AcceptsCustomSize(int width, int height) const {
  return CustomMaxWidth > 0 && CustomMaxHeight > 0 && width >= CustomMinWidth && width <= CustomMaxWidth &&
         height >= CustomMinHeight && height <= CustomMaxHeight;
}

// The first match wins, ASCII letter case ignored. The pointer leads into Papers, so it is valid
// only until that vector changes or its owner goes; null when no paper has the name.
const TPrinterPaper* TPrinterCapabilities::FindPaper(const std::string& name) const {
  for (const auto& paper : Papers)
    if (EqualsIgnoreCaseAscii(paper.Name, name)) return &paper;
  return nullptr;
}

TPrinterOrientation OrientationFromIpp(int value) {
  switch (value) {
    case 4:
      return TPrinterOrientation::poLandscape;
    case 5:
      return TPrinterOrientation::poReverseLandscape;
    case 6:
      return TPrinterOrientation::poReversePortrait;
    // Covers 3, IPP's portrait, and every number outside 4 to 6.
    default:
      return TPrinterOrientation::poPortrait;
  }
}

// Compares whole keywords, case included, so a "two-sided" keyword that DuplexSupported counts but
// that is neither of these two gives simplex.
TDuplexOption DuplexFromSides(const std::string& sides) {
  if (sides == "two-sided-long-edge") return TDuplexOption::doDuplexLongEdge;
  if (sides == "two-sided-short-edge") return TDuplexOption::doDuplexShortEdge;
  return TDuplexOption::doSimplex;
}

const char* SidesFromDuplex(TDuplexOption duplex) {
  switch (duplex) {
    case TDuplexOption::doDuplexLongEdge:
      return "two-sided-long-edge";
    case TDuplexOption::doDuplexShortEdge:
      return "two-sided-short-edge";
    // Any option other than the two edges is sent as one-sided.
    default:
      return "one-sided";
  }
}

// ------------------------------------------------------------------------------------------ JSON form

namespace {

// The values have no keys: their order is the format, and PaperFromJson reads them by the same
// positions.
json PaperToJson(const TPrinterPaper& p) {
  return json::array({p.Name, p.Keyword, p.Id, p.Width, p.Height, p.Left, p.Top, p.Right, p.Bottom});
}

TPrinterPaper PaperFromJson(const json& a) {
  // The size is checked first because indexing a const array past its end is undefined rather than
  // an exception. A tenth field would need this 9 changed too.
  if (!a.is_array() || a.size() != 9) throw std::runtime_error("ticket: bad paper");
  TPrinterPaper p;
  p.Name = a[0].get<std::string>();
  p.Keyword = a[1].get<std::string>();
  p.Id = a[2].get<std::int32_t>();
  p.Width = a[3].get<int>();
  p.Height = a[4].get<int>();
  p.Left = a[5].get<int>();
  p.Top = a[6].get<int>();
  p.Right = a[7].get<int>();
  p.Bottom = a[8].get<int>();
  return p;
}

}  // namespace

json TPrinterTicket::ToJson() const {
  // Starts as an array, so a printer without papers is written as [] and not as null.
  json papers = json::array();
  for (const auto& p : Caps.Papers) papers.push_back(PaperToJson(p));
  const auto& c = Caps;
  const auto& s = Settings;
  return json{
      {"printer", Printer},
      {"type", PrinterType},
      {"title", Title},
      {"caps",
       {{"papers", papers},
        {"defaultPaper", c.DefaultPaper},
        {"sources", c.Sources},
        {"defaultSource", c.DefaultSource},
        {"mediaTypes", c.MediaTypes},
        {"defaultMediaType", c.DefaultMediaType},
        {"sides", c.Sides},
        {"defaultSides", c.DefaultSides},
        {"dpi", {c.XDpi, c.YDpi}},
        {"copies", {c.CopiesMax, c.CopiesDefault}},
        {"orientation", c.OrientationDefault},
        {"custom",
         {c.CustomMinWidth, c.CustomMaxWidth, c.CustomMinHeight, c.CustomMaxHeight, c.CustomLeft, c.CustomTop,
          c.CustomRight, c.CustomBottom}}}},
      {"settings",
       {{"paper", s.Paper},
        {"customPaper", s.CustomPaper},
        {"customSize", {s.CustomWidth, s.CustomHeight}},
        {"source", s.Source},
        {"mediaType", s.MediaType},
        {"mediaTypeChosen", s.MediaTypeChosen},
        {"copies", s.Copies},
        {"orientation", static_cast<int>(s.Orientation)},
        {"duplex", static_cast<int>(s.Duplex)}}},
  };
}

// Uses at() throughout, so that an absent key or short array throws instead of reading as a
// default; the handler below turns the JSON library's exceptions into the one type callers expect.
TPrinterTicket TPrinterTicket::FromJson(const json& o) {
  try {
    TPrinterTicket t;
    t.Printer = o.at("printer").get<std::string>();
    t.PrinterType = o.at("type").get<int>();
    t.Title = o.at("title").get<std::string>();
    const json& c = o.at("caps");
    for (const json& p : c.at("papers")) t.Caps.Papers.push_back(PaperFromJson(p));
    t.Caps.DefaultPaper = c.at("defaultPaper").get<std::string>();
    t.Caps.Sources = c.at("sources").get<std::vector<std::string>>();
    t.Caps.DefaultSource = c.at("defaultSource").get<std::string>();
    t.Caps.MediaTypes = c.at("mediaTypes").get<std::vector<std::string>>();
    t.Caps.DefaultMediaType = c.at("defaultMediaType").get<std::string>();
    t.Caps.Sides = c.at("sides").get<std::vector<std::string>>();
    t.Caps.DefaultSides = c.at("defaultSides").get<std::string>();
    t.Caps.XDpi = c.at("dpi").at(0).get<int>();
    t.Caps.YDpi = c.at("dpi").at(1).get<int>();
    t.Caps.CopiesMax = c.at("copies").at(0).get<int>();
    t.Caps.CopiesDefault = c.at("copies").at(1).get<int>();
    // Stays IPP's number (3 to 6), unlike the orientation under settings, which is the enum's own
    // number.
    t.Caps.OrientationDefault = c.at("orientation").get<int>();
    const json& r = c.at("custom");
    // Same order as the "custom" array in ToJson: element 1, for example, lands in CustomMaxWidth.
    // Swapping two entries would still parse, but mix up the limits.
    int* custom[] = {&t.Caps.CustomMinWidth, &t.Caps.CustomMaxWidth, &t.Caps.CustomMinHeight,
                     &t.Caps.CustomMaxHeight, &t.Caps.CustomLeft,    &t.Caps.CustomTop,
                     &t.Caps.CustomRight,     &t.Caps.CustomBottom};
    for (std::size_t i = 0; i < 8; ++i) *custom[i] = r.at(i).get<int>();
    const json& s = o.at("settings");
    t.Settings.Paper = s.at("paper").get<std::string>();
    t.Settings.CustomPaper = s.at("customPaper").get<std::string>();
    t.Settings.CustomWidth = s.at("customSize").at(0).get<int>();
    t.Settings.CustomHeight = s.at("customSize").at(1).get<int>();
    t.Settings.Source = s.at("source").get<std::string>();
    t.Settings.MediaType = s.at("mediaType").get<std::string>();
    t.Settings.MediaTypeChosen = s.at("mediaTypeChosen").get<bool>();
    t.Settings.Copies = s.at("copies").get<int>();
    const int orientation = s.at("orientation").get<int>();
    const int duplex = s.at("duplex").get<int>();
    // Checked before the casts, so that a number such as 4 is refused and never becomes an enum
    // value. This exception is not a json::exception and passes the handler below unchanged.
    if (orientation < 0 || orientation > 3 || duplex < 0 || duplex > 3)
      throw std::runtime_error("ticket: bad orientation or duplex");
    t.Settings.Orientation = static_cast<TPrinterOrientation>(orientation);
    t.Settings.Duplex = static_cast<TDuplexOption>(duplex);
    return t;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("ticket: ") + e.what());
  }
}

}  // namespace velm
