// Reads a fixture of tests/fuzz_regressions/fixtures whole.
#pragma once
#include <fstream>
#include <iterator>
#include <string>

// Binary mode keeps the bytes unaltered; a file that cannot be opened gives an empty string, which
// callers can assert against.
inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VT4_SOURCE_DIR) + "/tests/fuzz_regressions/fixtures/" + name,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
