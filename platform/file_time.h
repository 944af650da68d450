// File times in Windows units: 100 ns since 1601-01-01 UTC.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace vt4::platform {

using FileTime = uint64_t;
constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ull;

FileTime FileTimeFromTimespec(const timespec& ts);
timespec TimespecFromFileTime(FileTime ft);
FileTime FileTimeNow();

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  FileTime last_write = 0;  // mtime
  FileTime creation = 0;    // birth time where the file system has one, else the change time
  uint64_t size = 0;
  uint64_t inode = 0;
};
// stat of |path| (UTF-8); exists is false when it cannot be read.
FileInfo StatFile(const std::string& path);

}  // namespace vt4::platform
