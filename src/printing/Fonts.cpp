#include "printing/Fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/HarUtils.h"

namespace velm {

namespace {

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const std::string la = LowerAscii(a), lb = LowerAscii(b);
  return la != lb ? la < lb : a < b;
}

}  // namespace

std::vector<std::string> ListFontFamilies() {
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

}  // namespace velm
