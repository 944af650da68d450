// Opening and reading files that outside input names: only regular files, and never a wait on
// a FIFO or a device while finding out what the path is.
#pragma once
#include <cstddef>
#include <string>

namespace vt4::platform {

// A read-only descriptor of |path| when it is a regular file, switched back to blocking reads;
// else -errno (-ENOENT for a FIFO, device, folder or socket). |extra_flags| adds open flags
// such as O_NOFOLLOW.
int OpenRegularFile(const std::string& path, int extra_flags = 0);

// The first |max_bytes| of a regular file into |out|. False (|out| empty) when the path is not
// a regular file that can be opened.
bool ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out,
                     int extra_flags = 0);

}  // namespace vt4::platform
