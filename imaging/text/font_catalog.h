// Which font families this machine has, as fontconfig sees them. Built once per process (the
// first caller pays, later callers on any thread read it); immutable afterwards except for a
// small locked cache of name look-ups.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vt4::imaging {

class CFontCatalog {
 public:
  // The process-wide catalogue (thread-safe first use).
  static const CFontCatalog& Get();

  // True when |family| (UTF-8) names an installed family, one of its localised names, or an
  // alias that fontconfig binds to a font other than its default ("Arial" -> Liberation Sans,
  // "sans-serif").
  bool HasFamily(std::string_view family) const;
  // The family fontconfig gives for the generic "sans-serif" (for example "DejaVu Sans").
  const std::string& SansSerifFamily() const { return sans_serif_; }

 private:
  CFontCatalog();
  bool LookUp(const std::string& key, std::string_view family) const;

  std::unordered_set<std::string> families_;  // normalised names
  std::string default_file_;                  // what an unknown name falls back to
  std::string sans_serif_;
  mutable std::mutex cache_lock_;
  mutable std::unordered_map<std::string, bool> cache_;
};

// Family names compare as fontconfig compares them: ASCII case and blanks ignored.
std::string NormaliseFamily(std::string_view family);

}  // namespace vt4::imaging
