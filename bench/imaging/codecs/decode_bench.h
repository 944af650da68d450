// What the decoder benchmarks share: "[--rounds N] FILE..." and the median of the rounds.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vt4::bench {

struct DecodeBenchArgs {
  int rounds = 0;
  std::vector<std::string> files;
};

// False (after printing the usage of |program|) when no file is named.
inline bool ParseDecodeBenchArgs(int argc, char** argv, const char* program, const char* kind,
                                 int default_rounds, DecodeBenchArgs* out) {
  out->rounds = default_rounds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      out->rounds = std::max(1, std::atoi(argv[++i]));
    else
      out->files.push_back(argv[i]);
  }
  if (out->files.empty())
    std::fprintf(stderr, "usage: %s [--rounds N] FILE.%s...\n", program, kind);
  return !out->files.empty();
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace vt4::bench
