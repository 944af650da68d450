/*
 * Chooses AVIF or WebP from an Accept header and gives the matching parameter text. The header is
 * cut at commas into elements, each element at semicolons into a type and parameters, and q values
 * are compared as whole thousandths, without floating point.
 */
#include "isapi/accept_format.h"

#include <strings.h>

#include <algorithm>

namespace vt4::isapi {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "0", "0.5", "1", "1.000" in thousandths; -1 when it is no q value.
int QValue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  int value = (s[0] - '0') * 1000;
  if (s.size() == 1) return value;
  // At most five characters, so at most three decimals: "0.85" gives 8 * 100 + 5 * 10 = 850.
  // "1.001" adds up to 1001 and is refused by the last test.
  if (s[1] != '.' || s.size() > 5) return -1;
  int scale = 100;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9') return -1;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value <= 1000 ? value : -1;
}

// The q of one element of the list ("image/avif;q=0.8"): 1000 without one, 0 when malformed.
int ElementQuality(std::string_view params) {
  int q = 1000;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !EqualsNoCase(Trim(param.substr(0, eq)), "q")) continue;
    // Turns the -1 of a malformed value into 0, "not accepted". If q is repeated, the last one
    // counts.
    q = std::max(QValue(Trim(param.substr(eq + 1))), 0);
  }
  return q;
}

}  // namespace

AcceptedFormat PreferredFormat(std::string_view accept) {
  // Zero stands for both absent and refused. A type listed twice keeps its higher q;
  // "image/avif;q=0.5,image/webp" ends with 500 against 1000, so WebP wins.
  int avif = 0, webp = 0;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view element = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view type = Trim(element.substr(0, semi));
    const std::string_view params =
        semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    if (EqualsNoCase(type, "image/avif"))
      avif = std::max(avif, ElementQuality(params));
    else if (EqualsNoCase(type, "image/webp"))
      webp = std::max(webp, ElementQuality(params));
  }
  if (avif == 0 && webp == 0) return AcceptedFormat::kNone;
  return avif >= webp ? AcceptedFormat::kAvif : AcceptedFormat::kWebp;
}

std::u16string_view FormatParameter(AcceptedFormat format) {
  switch (format) {
    case AcceptedFormat::kAvif:
      return u"avif";
    case AcceptedFormat::kWebp:
      return u"webp";
    case AcceptedFormat::kNone:
      break;
  }
  return {};
}

}  // namespace vt4::isapi
