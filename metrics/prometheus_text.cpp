/*
 * Appends metric lines to the caller's string and formats the values in them. The integer
 * AppendSample converts its number and goes through the text one, which escapes nothing: a label
 * value that may hold quotes, backslashes or line feeds has to pass through LabelValue first.
 */
#include "metrics/prometheus_text.h"

#include <cstdio>

namespace vt4::metrics {

void AppendFamily(std::string* out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendSample(std::string* out, std::string_view name, std::string_view labels,
                  std::string_view value) {
  out->append(name);
  if (!labels.empty()) out->append("{").append(labels).append("}");
  out->append(" ").append(value).append("\n");
}

void AppendSample(std::string* out, std::string_view name, std::string_view labels,
                  uint64_t value) {
  AppendSample(out, name, labels, std::to_string(value));
}

std::string FormatSeconds(uint64_t us) {
  char text[32];
  // The fraction is padded to six digits, then trimmed: 1500 gives "0.001500" and "0.0015". The
  // point stops the trimming, so 10000000 becomes "10." and then "10", and 0 becomes "0".
  snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
           static_cast<unsigned long long>(us % 1000000));
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vt4::metrics
