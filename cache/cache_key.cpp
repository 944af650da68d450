/*
 * Turns a source's time and three UTF-16 texts into one cache key of bounded length. KeyText
 * writes the time in decimal and has AppendDigest add each text's digest after a colon; DigestText
 * gives one such digest alone. AppendDigest brings the text into little-endian order, hashes it
 * through Md5Digest and appends the Base64 form. No lock is needed, since threads never share a
 * digest context.
 */
#include "cache/cache_key.h"

#include <openssl/evp.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vt4::cache {
namespace {

// The algorithm is fetched once and each thread keeps its context: a fetch per digest costs
// more than the digest of a short text.
const EVP_MD* Md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool Md5Digest(const void* data, size_t size, unsigned char* md, unsigned int* md_len) {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  const EVP_MD* algo = Md5();
  // Init starts the reused context afresh, so a digest that failed midway leaves nothing behind
  // for the next.
  return ctx && algo && EVP_DigestInit_ex2(ctx.get(), algo, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), data, size) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), md, md_len) == 1;
}

void AppendDigest(std::u16string_view text, std::string* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok;
  if constexpr (std::endian::native == std::endian::little) {
    ok = Md5Digest(text.data(), text.size() * 2, md, &md_len);
  } else {
    // A big-endian host must swap the bytes: U+0041 becomes 41 00 here too, so both kinds of host
    // make the same key.
    std::string bytes(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<char>(text[i] & 0xff);
      bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    ok = Md5Digest(bytes.data(), bytes.size(), md, &md_len);
  }
  if (!ok || md_len != 16) {
    // Only a broken crypto library gets here; a fixed text keeps the key well-formed.
    std::memset(md, 0, sizeof md);
  }
  // 16 bytes encode to 6 groups of 4 characters, the last ending in "=="; the extra byte takes the
  // NUL that EVP_EncodeBlock writes, which is not appended.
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

std::string KeyText(platform::FileTime source_time, std::u16string_view source,
                    std::u16string_view default_command, std::u16string_view request_command) {
  // The largest 64-bit value has 20 digits, so the text and its NUL fit and n is never more than
  // was written.
  char time_text[24];
  int n = std::snprintf(time_text, sizeof time_text, "%llu",
                        static_cast<unsigned long long>(source_time));
  std::string key;
  key.reserve(kMaxKeyLength);
  key.append(time_text, static_cast<size_t>(n));
  // Neither digits nor Base64 contain ':' or ',', so the fields stay apart and the key can lead a
  // comma-separated index line.
  key.push_back(':');
  AppendDigest(source, &key);
  key.push_back(':');
  AppendDigest(default_command, &key);
  key.push_back(':');
  AppendDigest(request_command, &key);
  return key;
}

}  // namespace vt4::cache
