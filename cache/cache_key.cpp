#include "cache/cache_key.h"

#include <openssl/evp.h>

#include <bit>
#include <cstdio>
#include <cstring>

namespace vt4cache {
namespace {

void AppendDigest(std::u16string_view text, std::string* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok;
  if constexpr (std::endian::native == std::endian::little) {
    ok = EVP_Digest(text.data(), text.size() * 2, md, &md_len, EVP_md5(), nullptr) == 1;
  } else {
    std::string bytes(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<char>(text[i] & 0xff);
      bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    ok = EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_md5(), nullptr) == 1;
  }
  if (!ok || md_len != 16) {
    // Only a broken crypto library gets here; a fixed text keeps the key well-formed.
    std::memset(md, 0, sizeof md);
  }
  unsigned char b64[kDigestTextLength + 1];
  EVP_EncodeBlock(b64, md, 16);
  out->append(reinterpret_cast<const char*>(b64), kDigestTextLength);
}

}  // namespace

std::string DigestText(std::u16string_view text) {
  std::string out;
  AppendDigest(text, &out);
  return out;
}

std::string KeyText(vt4::FileTime source_time, std::u16string_view source,
                    std::u16string_view default_command, std::u16string_view request_command) {
  char time_text[24];
  int n = std::snprintf(time_text, sizeof time_text, "%llu",
                        static_cast<unsigned long long>(source_time));
  std::string key;
  key.reserve(kMaxKeyLength);
  key.append(time_text, static_cast<size_t>(n));
  key.push_back(':');
  AppendDigest(source, &key);
  key.push_back(':');
  AppendDigest(default_command, &key);
  key.push_back(':');
  AppendDigest(request_command, &key);
  return key;
}

}  // namespace vt4cache
