// Cache keys: the source's last-write time and MD5 digests (Base64) of the UTF-16LE bytes of the
// source path, the default command and the request command. Digests keep every key at most
// kMaxKeyLength bytes, whatever the length of paths and commands.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_time.h"

namespace vt4::cache {

constexpr size_t kDigestTextLength = 24;  // Base64 of 16 bytes, with padding
constexpr size_t kMaxKeyLength = 20 + 3 + 3 * kDigestTextLength;  // 95

// MD5 of the UTF-16 little-endian bytes of |text| (no terminator), in Base64.
std::string DigestText(std::u16string_view text);

// "<time>:<digest S>:<digest D>:<digest R>".
std::string KeyText(platform::FileTime source_time, std::u16string_view source,
                    std::u16string_view default_command, std::u16string_view request_command);

}  // namespace vt4::cache
