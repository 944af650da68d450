// An arbitrary index.dat: read as the cache reads it at start-up, and every line alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cache/index_file.h"
#include "fuzz/fuzz_util.h"

// Stores the input in a per-process file, overwritten on each run, and aborts if reading it back
// reports failure, so malformed content must not count as one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = vt4::fuzz::Folder() + "/" + vt4::cache::kIndexFileName;
  if (!vt4::fuzz::WriteFile(path, data, size)) abort();
  size_t records = 0;
  if (!vt4::cache::ReadIndexFile(path, [&](vt4::cache::IndexRecord&& r) {
        (void)r;
        ++records;
      }))
    abort();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  vt4::cache::IndexRecord record;
  // With <=, empty text still gives one empty line; "a\n" gives "a", then "" at 2, and stops at 3.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    (void)vt4::cache::ParseIndexLine(text.substr(at, end - at), &record);
    at = end + 1;
  }
  return 0;
}
