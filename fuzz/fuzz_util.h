// Small helpers shared by the fuzz targets: a private temporary folder per process and writing
// the input to a file inside it for readers that only take paths.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vt4::fuzz {

// One mkdtemp folder per process, removed at exit (fork-mode workers each get their own).
inline const std::string& Folder() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/vt4fuzzXXXXXX";
    if (!mkdtemp(tmpl)) abort();
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return d;
  }();
  return *dir;
}

inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace vt4::fuzz
