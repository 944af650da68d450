// The fast PNG row reader against libpng's, on the same bytes: any difference in status,
// pixels or metadata is a crash. Mutated files mostly fail their CRCs and zlib checks, which
// would stop at the first check, so the input is one of two things (by its first byte):
//   even: a PNG file whose chunk CRCs are made right before decoding (chunk order, lengths,
//         tails, truncation, zlib streams);
//   odd:  a picture description and its filtered rows, built here into a valid file (every
//         filter, colour type, palette and tRNS path, IDAT splits, small zlib windows).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/png_fast.h"

using namespace vt4::imaging;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}
void SetCrc(Bytes* f, size_t at, uint32_t len) {
  const uint32_t c = static_cast<uint32_t>(crc32(0, f->data() + at + 4, len + 4));
  for (int i = 0; i < 4; ++i) (*f)[at + 8 + len + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
}
void AddChunk(Bytes* f, const char* type, const Bytes& body) {
  const size_t at = f->size();
  Put32(f, static_cast<uint32_t>(body.size()));
  f->insert(f->end(), type, type + 4);
  f->insert(f->end(), body.begin(), body.end());
  f->resize(f->size() + 4);
  SetCrc(f, at, static_cast<uint32_t>(body.size()));
}

Bytes FixCrcs(const uint8_t* data, size_t size) {
  Bytes f(data, data + size);
  for (size_t at = 8; at + 12 <= f.size();) {
    const uint32_t len = Be32(f.data() + at);
    if (len > f.size() - at - 12) break;
    SetCrc(&f, at, len);
    at += size_t{12} + len;
  }
  return f;
}

Bytes Build(const uint8_t* d, size_t n) {
  if (n < 8) return {};
  static const int kColours[] = {0, 2, 3, 4, 6};
  static const int kChannels[] = {1, 3, 1, 2, 4};
  const int ci = d[1] % 5;
  const int colour = kColours[ci], channels = kChannels[ci];
  const int w = 1 + d[2] % 48, h = 1 + d[3] % 48;
  const int flags = d[4], palette = 1 + d[5], piece = d[6];
  const int window = 9 + d[7] % 7;
  d += 8;
  n -= 8;
  // The filtered rows from the rest of the input, repeated as needed; filter bytes 0..4 so
  // that most rows get past the filter check.
  const size_t row = static_cast<size_t>(w) * channels + 1;
  Bytes raw(row * h);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = n ? d[i % n] : static_cast<uint8_t>(i);
  if (!(flags & 0x80))
    for (int y = 0; y < h; ++y) raw[y * row] %= 5;

  z_stream z{};
  if (deflateInit2(&z, (flags >> 4) & 7 ? ((flags >> 4) & 7) + 2 : 0, Z_DEFLATED, window, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  Bytes stream(deflateBound(&z, raw.size()) + 16);
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  deflate(&z, Z_FINISH);
  stream.resize(z.total_out);
  deflateEnd(&z);

  Bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Put32(&ihdr, w);
  Put32(&ihdr, h);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(colour), 0, 0, 0});
  AddChunk(&f, "IHDR", ihdr);
  if (colour == 3 || (flags & 1)) {
    Bytes plte;
    for (int i = 0; i < palette; ++i)
      plte.insert(plte.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i),
                               static_cast<uint8_t>(flags ^ i)});
    AddChunk(&f, "PLTE", plte);
  }
  if (flags & 2) {
    Bytes trns(colour == 3 ? 1 + (flags >> 2) % 32 : colour == 2 ? 6 : 2);
    for (size_t i = 0; i < trns.size(); ++i) trns[i] = n ? d[(i * 7) % n] : 0;
    AddChunk(&f, "tRNS", trns);
  }
  const size_t step = piece ? piece : stream.size();
  for (size_t at = 0; at < stream.size(); at += step)
    AddChunk(&f, "IDAT",
             Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + step)));
  if (flags & 4) AddChunk(&f, "tEXt", {'k', 0, 'v'});
  AddChunk(&f, "IEND", {});
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Bytes file = data[0] % 2 ? Build(data, size) : FixCrcs(data + 1, size - 1);
  if (file.empty()) return 0;
  DecodeRequest request;
  request.max_pixels = 1 << 18;
  request.max_metadata_bytes = 1 << 16;
  DecodedImage fast, slow;
  const ImageStatus a =
      DecodePngUsing(PngRowReader::Fast, file.data(), file.size(), request, &fast, nullptr);
  const ImageStatus b =
      DecodePngUsing(PngRowReader::Libpng, file.data(), file.size(), request, &slow, nullptr);
  if (a != b) __builtin_trap();
  if (a != ImageStatus::Ok) return 0;
  const CBitmap& x = *fast.bitmap;
  const CBitmap& y = *slow.bitmap;
  if (x.Width() != y.Width() || x.Height() != y.Height() ||
      std::memcmp(x.Data(), y.Data(), x.PixelCount() * 4) != 0 || fast.exif != slow.exif ||
      fast.icc != slow.icc)
    __builtin_trap();
  return 0;
}
