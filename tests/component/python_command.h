// The interpreter the Python-side tests and benchmarks run: the system python3 (Debian's),
// unless VT4_PYTHON names another.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vt4::test {

inline std::string PythonCommand() {
  const char* env = std::getenv("VT4_PYTHON");
  if (env && *env) return env;
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace vt4::test
