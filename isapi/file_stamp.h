// What identifies one version of a file: a file replaced, rewritten or touched gets another.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vt4::isapi {

struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0;
  bool regular = false;
  bool operator==(const FileStamp&) const = default;
};

// One stat of |path|; none when it does not exist.
std::optional<FileStamp> StampFile(const std::string& path);

}  // namespace vt4::isapi
