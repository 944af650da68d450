// A parameter set as "name=value|name=value" in the set's (name) order, for comparing in tests.
#pragma once
#include <string>

#include "language/param_set.h"
#include "platform/text.h"

inline std::string Dump(const vt4::language::CParamSet& set) {
  std::string s;
  for (const auto& [k, v] : set.Items()) {
    if (!s.empty()) s += '|';
    s += vt4::platform::ToUtf8(k) + "=" + vt4::platform::ToUtf8(v);
  }
  return s;
}
