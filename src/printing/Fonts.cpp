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

using ConfigPtr = std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)>;
using PatternPtr = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;
using ObjectSetPtr = std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)>;
using FontSetPtr = std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)>;
using LangSetPtr = std::unique_ptr<FcLangSet, decltype(&FcLangSetDestroy)>;

// The family of every installed font that matches the pattern, one entry per font.
std::vector<std::string> ListFamiliesMatching(FcPattern* pattern) {
  // A configuration of our own (fontconfig's implicit default one is never freed), reloaded when fonts
  // were installed or removed since it was made. The lock guards config.
  static std::mutex lock;
  static ConfigPtr config(nullptr, FcConfigDestroy);
  std::lock_guard guard(lock);
  if (!config || !FcConfigUptoDate(config.get())) config.reset(FcInitLoadConfigAndFonts());
  if (!config) throw std::runtime_error("Unable to list the fonts: fontconfig is not available");

  ObjectSetPtr objects(FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr)), FcObjectSetDestroy);
  if (!objects) throw std::runtime_error("Unable to list the fonts");
  FontSetPtr fonts(FcFontList(config.get(), pattern, objects.get()), FcFontSetDestroy);
  if (!fonts) throw std::runtime_error("Unable to list the fonts");
  std::vector<std::string> names;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
      names.emplace_back(reinterpret_cast<const char*>(family));
  }
  return names;
}

}  // namespace

std::vector<std::string> ListFontFamilies() {
  PatternPtr pattern(FcPatternCreate(), FcPatternDestroy);
  if (!pattern) throw std::runtime_error("Unable to list the fonts");
  std::vector<std::string> names = ListFamiliesMatching(pattern.get());
  std::sort(names.begin(), names.end(), LessIgnoringCase);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool FontCoversLanguage(const std::string& language) {
  PatternPtr pattern(FcPatternCreate(), FcPatternDestroy);
  LangSetPtr languages(FcLangSetCreate(), FcLangSetDestroy);
  if (!pattern || !languages) throw std::runtime_error("Unable to list the fonts");
  // Listing matches a font whose languages contain the pattern's (as "fc-list :lang=ja" does).
  if (!FcLangSetAdd(languages.get(), reinterpret_cast<const FcChar8*>(language.c_str())) ||
      !FcPatternAddLangSet(pattern.get(), FC_LANG, languages.get()))
    throw std::runtime_error("Unable to list the fonts");
  return !ListFamiliesMatching(pattern.get()).empty();
}

}  // namespace velm
