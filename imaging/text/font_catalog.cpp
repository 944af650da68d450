/*
 * Answers whether a font family is available, from a set of installed names filled once and, for
 * names not in it, from a fontconfig match. The constructor loads the set and notes which file an
 * unknown name ends up with; LookUp compares later matches against that file. HasFamily puts a
 * locked, bounded cache in front of LookUp, keyed by the normalised name.
 */
#include "imaging/text/font_catalog.h"

#include <memory>

#include "imaging/text/text_library.h"

namespace vt4::imaging {
namespace {

constexpr size_t kMaxCachedNames = 1024;  // names come from requests: keep the cache bounded

// Patterns exist only once the text libraries are loaded.
struct PatternFree {
  void operator()(FcPattern* p) const { TextStack()->FcPatternDestroy(p); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternFree>;

// A string property (FC_FILE, FC_FAMILY) of the font fontconfig picks for |family|, or empty.
std::string MatchProperty(const TextLibrary& lib, const std::string& family, const char* property) {
  PatternPtr pattern(lib.FcPatternCreate());
  if (!pattern) return {};
  lib.FcPatternAddString(pattern.get(), FC_FAMILY,
                         reinterpret_cast<const FcChar8*>(family.c_str()));
  // Both substitutions must come before FcFontMatch: they apply the configured aliases and fill in
  // the defaults that the match relies on.
  lib.FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  lib.FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  PatternPtr match(lib.FcFontMatch(nullptr, pattern.get(), &result));
  FcChar8* value = nullptr;
  if (!match || lib.FcPatternGetString(match.get(), property, 0, &value) != FcResultMatch || !value)
    return {};
  // The value points into the matched pattern, which is freed on return, so it is copied into the
  // string here.
  return reinterpret_cast<const char*>(value);
}

}  // namespace

std::string NormaliseFamily(std::string_view family) {
  std::string out;
  out.reserve(family.size());
  for (char c : family) {
    if (c == ' ' || c == '\t') continue;
    // Only ASCII letters are folded, so UTF-8 bytes of other scripts pass unchanged: "DejaVu Sans"
    // becomes "dejavusans".
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

const CFontCatalog& CFontCatalog::Get() {
  static const CFontCatalog* catalog = new CFontCatalog();  // lives until exit, used by all threads
  return *catalog;
}

CFontCatalog::CFontCatalog() {
  sans_serif_ = "sans-serif";
  if (!TextStack()) return;  // no fonts without the libraries: every look-up fails
  const TextLibrary& lib = *TextStack();
  lib.FcInit();
  PatternPtr all(lib.FcPatternCreate());
  FcObjectSet* fields = lib.FcObjectSetBuild(FC_FAMILY, nullptr);
  if (all && fields) {
    if (FcFontSet* set = lib.FcFontList(nullptr, all.get(), fields)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* name = nullptr;
        // One font can carry several family names; the index n runs until fontconfig has no more.
        for (int n = 0; lib.FcPatternGetString(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch;
             ++n)
          families_.insert(NormaliseFamily(reinterpret_cast<const char*>(name)));
      }
      lib.FcFontSetDestroy(set);
    }
  }
  if (fields) lib.FcObjectSetDestroy(fields);
  // A name no font carries shows where fontconfig sends unknown families.
  default_file_ = MatchProperty(lib, "vt4-no-such-family-\x7f", FC_FILE);
  if (std::string family = MatchProperty(lib, "sans-serif", FC_FAMILY); !family.empty())
    sans_serif_ = std::move(family);
}

bool CFontCatalog::LookUp(const std::string& key, std::string_view family) const {
  // The set is asked first because the default font's own family also matches default_file_ and
  // would fail the comparison below.
  if (families_.count(key)) return true;
  if (!TextStack()) return false;
  std::string file = MatchProperty(*TextStack(), std::string(family), FC_FILE);
  return !file.empty() && file != default_file_;
}

bool CFontCatalog::HasFamily(std::string_view family) const {
  // An embedded NUL would cut the name short at c_str(), so fontconfig would be asked about a
  // different family.
  if (family.empty() || family.find('\0') != std::string_view::npos) return false;
  std::string key = NormaliseFamily(family);
  if (key.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(cache_lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  // Runs without the lock, so a slow match does not hold up other threads. Two threads may work
  // out the same name; emplace keeps the first entry.
  bool known = LookUp(key, family);
  std::lock_guard<std::mutex> hold(cache_lock_);
  // A full cache evicts nothing: further new names are looked up on each call.
  if (cache_.size() < kMaxCachedNames) cache_.emplace(key, known);
  return known;
}

}  // namespace vt4::imaging
