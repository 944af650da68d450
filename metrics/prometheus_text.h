// Writing the Prometheus text exposition format (version 0.0.4): HELP and TYPE lines, then
// samples `name{labels} value`, one per line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vt4::metrics {

// "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
void AppendFamily(std::string* out, std::string_view name, std::string_view type,
                  std::string_view help);
// |labels| empty or `a="x",b="y"` without braces.
void AppendSample(std::string* out, std::string_view name, std::string_view labels, uint64_t value);
void AppendSample(std::string* out, std::string_view name, std::string_view labels,
                  std::string_view value);
// Microseconds as seconds text: 1500 -> "0.0015".
std::string FormatSeconds(uint64_t microseconds);
// A label value with "\", '"' and line feeds escaped.
std::string LabelValue(std::string_view text);

}  // namespace vt4::metrics
