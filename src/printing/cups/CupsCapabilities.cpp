/*
 * Turns the IPP attributes of one printer into a capabilities record. ReadCapabilities first
 * collects the paper sizes, from the media database or else from media names, then names and
 * numbers them, and only then finds the default paper, which is looked up by size among them.
 * Trays, media types, sides, resolution, copies and custom sizes follow, mostly with a fallback
 * where an attribute is absent. Sizes and margins are in hundredths of a millimetre, the unit of
 * both IPP media collections and the PWG media records.
 */
#include "printing/cups/CupsCapabilities.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdio>

#include "common/HarUtils.h"
#include "printing/cups/CupsIpp.h"

namespace velm {

namespace {

// One paper size while the list is being put together, before it has a display name or an id.
struct MediaEntry {
  std::string keyword;
  int width = 0, height = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  bool Borderless() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

// The size of a media-col collection; false for ranges (custom size limits) and incomplete entries.
bool ReadMediaCol(ipp_t* col, MediaEntry& entry) {
  ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
  if (!size) return false;
  ipp_t* dims = ippGetCollection(size, 0);
  // The integer tag is what turns ranges away: a dimension given as a range is not found under it.
  ipp_attribute_t* x = ippFindAttribute(dims, "x-dimension", IPP_TAG_INTEGER);
  ipp_attribute_t* y = ippFindAttribute(dims, "y-dimension", IPP_TAG_INTEGER);
  if (!x || !y) return false;
  // The entry may be partly filled when the result is false, so callers use it only on true.
  entry.width = ippGetInteger(x, 0);
  entry.height = ippGetInteger(y, 0);
  if (entry.width <= 0 || entry.height <= 0) return false;
  entry.keyword = cups::String(col, "media-size-name");
  entry.left = cups::Integer(col, "media-left-margin");
  entry.top = cups::Integer(col, "media-top-margin");
  entry.right = cups::Integer(col, "media-right-margin");
  entry.bottom = cups::Integer(col, "media-bottom-margin");
  return true;
}

// A negative value becomes 0, so a margin cannot reach outside the paper.
int LargestMargin(ipp_t* attributes, const char* name) {
  return std::max(0, cups::RangeUpper(attributes, name, 0));
}

int SmallestMargin(ipp_t* attributes, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(attributes, name, IPP_TAG_INTEGER);
  int smallest = 0;
  // The first value seeds the minimum; starting from 0 would make every answer 0. Values 423, 300
  // and 500 give 300, and an absent attribute gives 0.
  for (int i = 0; attr && i < ippGetCount(attr); ++i)
    smallest = i == 0 ? ippGetInteger(attr, i) : std::min(smallest, ippGetInteger(attr, i));
  return std::max(0, smallest);
}

// The custom range: the ranges of media-size-supported, else the custom_min_ and custom_max_ names of
// media-supported (older printers and drivers give only those).
void ReadCustomRange(ipp_t* attributes, TCupsCapabilities& caps) {
  if (ipp_attribute_t* sizes = ippFindAttribute(attributes, "media-size-supported", IPP_TAG_BEGIN_COLLECTION))
    for (int i = 0; i < ippGetCount(sizes); ++i) {
      ipp_t* dims = ippGetCollection(sizes, i);
      ipp_attribute_t* x = ippFindAttribute(dims, "x-dimension", IPP_TAG_RANGE);
      ipp_attribute_t* y = ippFindAttribute(dims, "y-dimension", IPP_TAG_RANGE);
      // Fixed sizes hold integers instead of ranges and are passed over. The first entry with both
      // ranges is taken, and the media names are then not consulted.
      if (!x || !y) continue;
      // ippGetRange returns the lower bound and writes the upper one through the pointer.
      caps.CustomMinWidth = ippGetRange(x, 0, &caps.CustomMaxWidth);
      caps.CustomMinHeight = ippGetRange(y, 0, &caps.CustomMaxHeight);
      return;
    }
  pwg_media_t* low = nullptr;
  pwg_media_t* high = nullptr;
  for (const std::string& keyword : cups::Strings(attributes, "media-supported")) {
    if (StartsWith(keyword, "custom_min_")) low = pwgMediaForPWG(keyword.c_str());
    if (StartsWith(keyword, "custom_max_")) high = pwgMediaForPWG(keyword.c_str());
  }
  if (!low || !high) return;
  caps.CustomMinWidth = low->width;
  caps.CustomMinHeight = low->length;
  caps.CustomMaxWidth = high->width;
  caps.CustomMaxHeight = high->length;
}

}  // namespace

// An attribute newly read by ReadCapabilities has to be added here too, or a request built from
// this list would not ask for it and its fallback would apply. The list is built once and the
// reference stays valid.
const std::vector<const char*>& CapabilityAttributes() {
  static const std::vector<const char*> names = {"media-col-database",
                                                 "media-supported",
                                                 "media-size-supported",
                                                 "media-default",
                                                 "media-col-default",
                                                 "media-source-supported",
                                                 "media-source-default",
                                                 "media-type-supported",
                                                 "media-type-default",
                                                 "media-bottom-margin-supported",
                                                 "media-left-margin-supported",
                                                 "media-right-margin-supported",
                                                 "media-top-margin-supported",
                                                 "sides-supported",
                                                 "sides-default",
                                                 "printer-resolution-default",
                                                 "printer-resolution-supported",
                                                 "copies-supported",
                                                 "copies-default",
                                                 "orientation-requested-default"};
  return names;
}

// Tries the media name, then the size, and uses the short PPD name of whatever is found:
// "iso_a4_210x297mm" gives "A4". Otherwise the keyword itself serves, and without one the size in
// millimetres. The result is never empty.
std::string PaperDisplayName(const std::string& keyword, int width, int height) {
  pwg_media_t* media = nullptr;
  if (!keyword.empty()) media = pwgMediaForPWG(keyword.c_str());
  if (!media && width > 0 && height > 0) media = pwgMediaForSize(width, height);
  if (media && media->ppd && *media->ppd) return media->ppd;
  if (!keyword.empty()) return keyword;
  char text[64];
  // %g drops trailing zeros: 21590 by 27940 gives "215.9x279.4mm".
  std::snprintf(text, sizeof text, "%gx%gmm", width / 100.0, height / 100.0);
  return text;
}

TCupsCapabilities ReadCapabilities(ipp_t* attributes) {
  TCupsCapabilities caps;

  // Papers: the media database lists each size with its margins (a size may come twice, borderless and
  // with margins: the bordered entry is the paper, as on any printer driver). Printers without a database
  // list media names; their margins are the largest each edge supports.
  std::vector<MediaEntry> entries;
  if (ipp_attribute_t* database =
          ippFindAttribute(attributes, "media-col-database", IPP_TAG_BEGIN_COLLECTION)) {
    for (int i = 0; i < ippGetCount(database); ++i) {
      MediaEntry entry;
      if (!ReadMediaCol(ippGetCollection(database, i), entry)) continue;
      // Sizes must agree exactly. If 21000 x 29700 comes first borderless and then with margins,
      // the second replaces the first in its place in the list; in the other order the borderless
      // one is dropped. Of two entries with margins the first stays.
      auto same = std::find_if(entries.begin(), entries.end(), [&](const MediaEntry& e) {
        return e.width == entry.width && e.height == entry.height;
      });
      if (same == entries.end())
        entries.push_back(entry);
      else if (same->Borderless() && !entry.Borderless())
        *same = entry;
    }
  } else {
    // Taken only when the database attribute is absent, not when its entries are unusable. Media
    // names carry no margins, so all papers share these four.
    const int left = LargestMargin(attributes, "media-left-margin-supported");
    const int top = LargestMargin(attributes, "media-top-margin-supported");
    const int right = LargestMargin(attributes, "media-right-margin-supported");
    const int bottom = LargestMargin(attributes, "media-bottom-margin-supported");
    for (const std::string& keyword : cups::Strings(attributes, "media-supported")) {
      if (StartsWith(keyword, "custom_")) continue;  // the limits of custom sizes, not papers
      pwg_media_t* media = pwgMediaForPWG(keyword.c_str());
      // Names that give no size are left out, so every entry has a positive width and height.
      if (!media || media->width <= 0 || media->length <= 0) continue;
      entries.push_back({keyword, media->width, media->length, left, top, right, bottom});
    }
  }
  for (const MediaEntry& entry : entries) {
    TCupsPaper paper;
    paper.Name = PaperDisplayName(entry.keyword, entry.width, entry.height);
    if (caps.FindPaper(paper.Name)) continue;  // two entries that users could not tell apart
    paper.Keyword = entry.keyword;
    // Duplicates were skipped before this point, so ids run from 1 without gaps.
    paper.Id = static_cast<std::int32_t>(caps.Papers.size() + 1);
    paper.Width = entry.width;
    paper.Height = entry.height;
    paper.Left = entry.left;
    paper.Top = entry.top;
    paper.Right = entry.right;
    paper.Bottom = entry.bottom;
    caps.Papers.push_back(std::move(paper));
  }

  // The default paper: the size of the default media collection, else the default media name.
  ipp_attribute_t* defaultCol = ippFindAttribute(attributes, "media-col-default", IPP_TAG_BEGIN_COLLECTION);
  ipp_t* defaults = defaultCol ? ippGetCollection(defaultCol, 0) : nullptr;
  // Zero stands for no known default. It matches no paper, as every listed size is positive.
  int defaultWidth = 0, defaultHeight = 0;
  MediaEntry defaultEntry;
  // A default collection without a usable size falls through to the media-default name.
  if (defaults && ReadMediaCol(defaults, defaultEntry)) {
    defaultWidth = defaultEntry.width;
    defaultHeight = defaultEntry.height;
  } else if (pwg_media_t* media = pwgMediaForPWG(cups::String(attributes, "media-default").c_str())) {
    defaultWidth = media->width;
    defaultHeight = media->length;
  }
  // Compared by size rather than by name, since the default may carry another keyword than the
  // listed paper.
  for (const auto& paper : caps.Papers)
    if (paper.Width == defaultWidth && paper.Height == defaultHeight) {
      caps.DefaultPaper = paper.Name;
      break;
    }
  // The first paper steps in when the default size is not listed, so DefaultPaper is empty only
  // when there are no papers.
  if (caps.DefaultPaper.empty() && !caps.Papers.empty()) caps.DefaultPaper = caps.Papers.front().Name;

  caps.Sources = cups::Strings(attributes, "media-source-supported");
  // The tray of the default collection goes before media-source-default. When neither names one
  // this stays empty, and the ticket printer asks the driver on demand.
  caps.DefaultSource =
      cups::String(defaults, "media-source", cups::String(attributes, "media-source-default"));
  caps.MediaTypes = cups::Strings(attributes, "media-type-supported");
  caps.DefaultMediaType =
      cups::String(defaults, "media-type", cups::String(attributes, "media-type-default"));
  caps.Sides = cups::Strings(attributes, "sides-supported");
  caps.DefaultSides = cups::String(attributes, "sides-default", "one-sided");

  ipp_attribute_t* resolution =
      ippFindAttribute(attributes, "printer-resolution-default", IPP_TAG_RESOLUTION);
  // Without a default resolution the first supported one is used.
  if (!resolution)
    resolution = ippFindAttribute(attributes, "printer-resolution-supported", IPP_TAG_RESOLUTION);
  if (resolution && ippGetCount(resolution) > 0) {
    ipp_res_t units = IPP_RES_PER_INCH;
    int y = 0;
    int x = ippGetResolution(resolution, 0, &y, &units);
    if (units == IPP_RES_PER_CM) {
      // Dots per centimetre become dots per inch: 118 * 2.54 = 299.72, which rounds to 300.
      x = static_cast<int>(RoundHalfEven(x * 2.54));
      y = static_cast<int>(RoundHalfEven(y * 2.54));
    }
    // Both values are taken or neither, so the two axes never come from different sources.
    if (x > 0 && y > 0) {
      caps.XDpi = x;
      caps.YDpi = y;
    }
  }
  // At least 1, even when the attribute is absent. Anything above 1 makes DoCanRenderCopies answer
  // true for this printer.
  caps.CopiesMax = std::max(1, cups::RangeUpper(attributes, "copies-supported", 1));
  caps.CopiesDefault = std::max(1, cups::Integer(attributes, "copies-default", 1));
  ReadCustomRange(attributes, caps);
  // Custom sizes get the smallest margin of each edge, while papers known only by name get the
  // largest.
  caps.CustomLeft = SmallestMargin(attributes, "media-left-margin-supported");
  caps.CustomTop = SmallestMargin(attributes, "media-top-margin-supported");
  caps.CustomRight = SmallestMargin(attributes, "media-right-margin-supported");
  caps.CustomBottom = SmallestMargin(attributes, "media-bottom-margin-supported");
  const int orientation = cups::Integer(attributes, "orientation-requested-default", 3);
  // IPP numbers the orientations from 3 (portrait) to 6 (reverse portrait). Any other value, such
  // as 7 for none, counts as portrait.
  caps.OrientationDefault = orientation >= 3 && orientation <= 6 ? orientation : 3;
  return caps;
}

}  // namespace velm
