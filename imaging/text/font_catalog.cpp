#include "imaging/text/font_catalog.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace vt4::imaging {
namespace {

constexpr size_t kMaxCachedNames = 1024;  // names come from requests: keep the cache bounded

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternFree>;

// A string property (FC_FILE, FC_FAMILY) of the font fontconfig picks for |family|, or empty.
std::string MatchProperty(const std::string& family, const char* property) {
  PatternPtr pattern(FcPatternCreate());
  if (!pattern) return {};
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
  FcChar8* value = nullptr;
  if (!match || FcPatternGetString(match.get(), property, 0, &value) != FcResultMatch || !value)
    return {};
  return reinterpret_cast<const char*>(value);
}

}  // namespace

std::string NormaliseFamily(std::string_view family) {
  std::string out;
  out.reserve(family.size());
  for (char c : family) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

const CFontCatalog& CFontCatalog::Get() {
  static const CFontCatalog* catalog = new CFontCatalog();  // lives until exit, used by all threads
  return *catalog;
}

CFontCatalog::CFontCatalog() {
  FcInit();
  PatternPtr all(FcPatternCreate());
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (all && fields) {
    if (FcFontSet* set = FcFontList(nullptr, all.get(), fields)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch;
             ++n)
          families_.insert(NormaliseFamily(reinterpret_cast<const char*>(name)));
      }
      FcFontSetDestroy(set);
    }
  }
  if (fields) FcObjectSetDestroy(fields);
  // A name no font carries shows where fontconfig sends unknown families.
  default_file_ = MatchProperty("vt4-no-such-family-\x7f", FC_FILE);
  sans_serif_ = MatchProperty("sans-serif", FC_FAMILY);
  if (sans_serif_.empty()) sans_serif_ = "sans-serif";
}

bool CFontCatalog::LookUp(const std::string& key, std::string_view family) const {
  if (families_.count(key)) return true;
  std::string file = MatchProperty(std::string(family), FC_FILE);
  return !file.empty() && file != default_file_;
}

bool CFontCatalog::HasFamily(std::string_view family) const {
  if (family.empty() || family.find('\0') != std::string_view::npos) return false;
  std::string key = NormaliseFamily(family);
  if (key.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(cache_lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  bool known = LookUp(key, family);
  std::lock_guard<std::mutex> hold(cache_lock_);
  if (cache_.size() < kMaxCachedNames) cache_.emplace(key, known);
  return known;
}

}  // namespace vt4::imaging
