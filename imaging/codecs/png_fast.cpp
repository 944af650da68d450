// The fast PNG row reader. The whole file is in memory and the size of the filtered rows is
// known from the header, so the IDAT data inflates in one call into one buffer: the tail of
// the bitmap itself when the filtered rows are no larger than the pixels (every colour type
// but RGBA), else a buffer of their own. IDAT data in several chunks is gathered first, into
// the part of the bitmap the rows leave free where it fits. What it holds beside the bitmap
// stays within the decode budget's fixed margin; a larger need is left to libpng. The rows are
// then unfiltered one by one into small row buffers and written out as pixels.
//
// It takes a file only where libpng would read the same rows and keep the same things: every
// CRC right, one run of IDAT chunks holding exactly one zlib stream of exactly the rows' size,
// and after it only ancillary chunks up to IEND (no iCCP, and an eXIf only where libpng would
// keep it as it stands). Anything else is left to libpng, which then reports or forgives it as it
// always did.
#include "imaging/codecs/png_fast.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vt4::imaging {
namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool Named(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// libpng refuses a chunk whose type is not four letters.
bool LetterType(const uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = type[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

struct Chunk {
  const uint8_t* type;
  const uint8_t* body;
  uint32_t length;
};

// The chunk at |at| when it lies wholly inside the file, has a proper type and its CRC holds.
bool ReadChunk(const uint8_t* data, size_t size, size_t at, Chunk* c) {
  if (at > size || size - at < 12) return false;
  const uint32_t len = Be32(data + at);
  if (len > 0x7FFFFFFFu || size - at - 12 < len) return false;
  c->type = data + at + 4;
  c->body = data + at + 8;
  c->length = len;
  if (!LetterType(c->type)) return false;
  return libdeflate_crc32(0, c->type, size_t{len} + 4) == Be32(c->body + len);
}

int Channels(int colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// The longest IDAT chunk libpng reads after the first (it refuses longer ones): the rows with
// deflate's worst overhead.
uint64_t IdatLimit(uint64_t width, uint64_t height, int channels) {
  const uint64_t row = width * channels + 1;
  uint64_t limit = height > 0xFFFFFFFFu / row ? 0x7FFFFFFFu : height * row;
  const uint64_t block = row > 32566 ? 32566 : row;
  limit += 6 + 5 * (limit / block + 1);
  return limit < 0x7FFFFFFFu ? limit : 0x7FFFFFFFu;
}

struct IdatRun {
  const uint8_t* single = nullptr;  // the data when one chunk holds all of it
  uint64_t bytes = 0;
  int pieces = 0;             // chunks with data
  size_t first = 0, end = 0;  // file offsets of the run's first chunk and what follows it
};

// Walks the IDAT run and the chunks after it up to IEND.
bool WalkChunks(const uint8_t* data, size_t size, size_t first_idat, const PngSampleLayout& l,
                const DecodeRequest& request, IdatRun* run, PngLateExif* exif) {
  const uint64_t idat_limit = IdatLimit(l.width, l.height, Channels(l.colour_type));
  const int64_t chunk_limit = request.max_metadata_bytes;
  size_t at = first_idat;
  Chunk c;
  run->first = first_idat;
  while (ReadChunk(data, size, at, &c) && Named(c.type, "IDAT")) {
    if (at != first_idat && c.length > idat_limit) return false;
    if (c.length > 0) {
      run->single = run->pieces == 0 ? c.body : nullptr;
      ++run->pieces;
      run->bytes += c.length;
    }
    at += size_t{12} + c.length;
  }
  run->end = at;
  if (at == first_idat) return false;  // the first IDAT itself is broken
  for (;;) {
    if (!ReadChunk(data, size, at, &c)) return false;
    if (Named(c.type, "IEND")) return c.length == 0;
    // Critical chunks here are faults to libpng (an IDAT after other chunks at best a warning);
    // longer chunks than its limit it refuses.
    if ((c.type[0] & 0x20) == 0) return false;
    if (chunk_limit > 0 && c.length > chunk_limit) return false;
    if (Named(c.type, "iCCP")) return false;
    if (Named(c.type, "eXIf")) {
      // libpng keeps the first one whose TIFF header starts "II" or "MM"; a second, or one it
      // drops, is left to it.
      const bool good =
          c.length >= 2 && c.body[0] == c.body[1] && (c.body[0] == 'I' || c.body[0] == 'M');
      if (exif->before_data || exif->body || !good) return false;
      exif->body = c.body;
      exif->length = c.length;
    }
    at += size_t{12} + c.length;
  }
}

// ---- unfiltering ------------------------------------------------------------------------
// |in| holds a row's filtered bytes, |row| receives the unfiltered ones, |prior| is the row
// above, unfiltered (zeros above the first). |row| and |prior| have 16 bytes of slack beyond
// |n|, |in| at least one.

uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

void UnfilterScalar(int type, const uint8_t* in, uint8_t* row, const uint8_t* prior, size_t n,
                    int bpp) {
  const size_t first = std::min<size_t>(bpp, n);
  switch (type) {
    case 0:
      std::memcpy(row, in, n);
      break;
    case 1:
      std::memcpy(row, in, first);
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(in[i] + row[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(in[i] + prior[i]);
      break;
    case 3:
      for (size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(in[i] + (prior[i] >> 1));
      for (size_t i = bpp; i < n; ++i)
        row[i] = static_cast<uint8_t>(in[i] + ((row[i - bpp] + prior[i]) >> 1));
      break;
    case 4:
      for (size_t i = 0; i < first; ++i) row[i] = static_cast<uint8_t>(in[i] + prior[i]);
      for (size_t i = bpp; i < n; ++i)
        row[i] = static_cast<uint8_t>(in[i] + Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

#if defined(__SSE2__)
// Three- and four-byte pixels, one pixel a step in 16-bit lanes: the chain from each pixel to
// the next is what limits Sub, Average and Paeth, and this keeps it short. With |out| the
// pixels of RGB or RGBA rows go straight to the bitmap as well, swapped to B, G, R, A.
__m128i LoadPixel(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);  // for 3-byte pixels the fourth byte is the next pixel's (or slack)
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}
int Packed(__m128i v16) { return _mm_cvtsi128_si32(_mm_packus_epi16(v16, v16)); }
__m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
__m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <int bpp>
void UnfilterPixels(int type, const uint8_t* in, uint8_t* row, const uint8_t* prior, size_t n,
                    Pixel* out) {
  const __m128i bytes = _mm_set1_epi16(0xFF);
  const uint32_t opaque = bpp == 3 ? 0xFF000000u : 0;
  __m128i a = _mm_setzero_si128();  // the pixel to the left, unfiltered
  __m128i c = _mm_setzero_si128();  // the one above it
  for (size_t i = 0; i < n; i += bpp) {
    const __m128i x = LoadPixel(in + i);
    __m128i b = _mm_setzero_si128();
    __m128i pred;
    switch (type) {
      case 0:
        pred = b;
        break;
      case 1:
        pred = a;
        break;
      case 2:
        pred = b = LoadPixel(prior + i);
        break;
      case 3:
        b = LoadPixel(prior + i);
        pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        break;
      default: {
        b = LoadPixel(prior + i);
        const __m128i pa_s = _mm_sub_epi16(b, c);  // p - a
        const __m128i pb_s = _mm_sub_epi16(a, c);  // p - b
        const __m128i pa = Abs16(pa_s), pb = Abs16(pb_s);
        const __m128i pc = Abs16(_mm_add_epi16(pa_s, pb_s));  // p - c
        const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
        pred = Select(_mm_cmpeq_epi16(pa, least), a, Select(_mm_cmpeq_epi16(pb, least), b, c));
        break;
      }
    }
    a = _mm_and_si128(_mm_add_epi16(x, pred), bytes);
    c = b;
    const int v = Packed(a);
    std::memcpy(row + i, &v, 4);  // the slack takes the fourth byte of the last 3-byte pixel
    if (out) *out++ = static_cast<uint32_t>(Packed(_mm_shufflelo_epi16(a, 0xC6))) | opaque;
  }
}
#endif

// Unfilters one row; true when it also wrote the row's pixels to |out| (RGB and RGBA).
bool Unfilter(int type, const uint8_t* in, uint8_t* row, const uint8_t* prior, size_t n, int bpp,
              Pixel* out) {
#if defined(__SSE2__)
  if (bpp == 3 || bpp == 4) {
    if (bpp == 3)
      UnfilterPixels<3>(type, in, row, prior, n, out);
    else
      UnfilterPixels<4>(type, in, row, prior, n, out);
    return out != nullptr;
  }
#endif
  UnfilterScalar(type, in, row, prior, n, bpp);
  return false;
}

// ---- pixels -----------------------------------------------------------------------------
// The working format is B, G, R, A in memory: what libpng gives with expand, gray_to_rgb, bgr
// and an opaque filler.

void ToPixels(const PngSampleLayout& l, const uint8_t* s, Pixel* out) {
  const int w = l.width;
  if (l.depth < 8) {  // packed from the high bits down
    const int d = l.depth, mask = (1 << d) - 1;
    for (int x = 0; x < w; ++x) {
      const int bit = x * d;
      out[x] = l.lookup[(s[bit >> 3] >> (8 - d - (bit & 7))) & mask];
    }
    return;
  }
  switch (l.colour_type) {
    case 0:
    case 3:
      for (int x = 0; x < w; ++x) out[x] = l.lookup[s[x]];
      break;
    case 2:
      if (l.has_key) {
        for (int x = 0; x < w; ++x, s += 3) {
          const bool key = s[0] == l.key_r && s[1] == l.key_g && s[2] == l.key_b;
          out[x] = Argb(key ? 0 : 255, s[0], s[1], s[2]);
        }
      } else {
        for (int x = 0; x < w; ++x, s += 3) out[x] = Argb(255, s[0], s[1], s[2]);
      }
      break;
    case 4:
      for (int x = 0; x < w; ++x, s += 2) out[x] = Argb(s[1], s[0], s[0], s[0]);
      break;
    case 6:
      for (int x = 0; x < w; ++x, s += 4) out[x] = Argb(s[3], s[0], s[1], s[2]);
      break;
  }
}

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeBytes>;
Bytes Take(uint64_t n) { return Bytes(static_cast<uint8_t*>(std::malloc(n ? n : 1))); }

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

bool ReadPngRowsFast(const uint8_t* data, size_t size, size_t first_idat, const PngSampleLayout& l,
                     const DecodeRequest& request, CBitmap* bitmap, PngLateExif* exif) {
  const int channels = Channels(l.colour_type);
  const bool packed = l.depth < 8;
  if (channels == 0 ||
      (l.depth != 8 && (channels != 1 || (l.depth != 1 && l.depth != 2 && l.depth != 4))) ||
      !bitmap || bitmap->Width() != l.width || bitmap->Height() != l.height)
    return false;
  IdatRun run;
  exif->body = nullptr;
  if (!WalkChunks(data, size, first_idat, l, request, &run, exif) || run.pieces == 0) return false;

  const uint64_t w = static_cast<uint64_t>(l.width), h = static_cast<uint64_t>(l.height);
  const uint64_t row_bytes = packed ? (w * l.depth + 7) / 8 : w * channels;
  const uint64_t filtered_bytes = h * (row_bytes + 1);
  const uint64_t pixel_bytes = w * h * 4;
  uint8_t* const pixels = reinterpret_cast<uint8_t*>(bitmap->Data());
  // The filtered rows go to the bitmap's tail, or (RGBA) to a buffer of their own; IDAT data
  // in pieces is gathered into the part of the bitmap the rows leave free when it fits there.
  const bool own_rows = filtered_bytes > pixel_bytes;
  const uint64_t free_bytes = own_rows ? pixel_bytes : pixel_bytes - filtered_bytes;
  const bool own_gather = run.pieces > 1 && run.bytes > free_bytes;
  // Beside the bitmap: libpng's two rows (already made), our own buffers and the rows.
  // They stay within the budget's fixed margin, so that a decode here holds no more than the
  // bitmap and that margin, as libpng's does.
  const uint64_t beside = 2 * ((w + 1) * 8 + 64) + (own_gather ? run.bytes : 0) +
                          (own_rows ? filtered_bytes : 0) + 3 * (row_bytes + 16);
  if (beside > static_cast<uint64_t>(4 * request.max_metadata_bytes) ||
      !FitsBudget(request, w * h, beside))
    return false;

  const uint8_t* stream = run.single;
  Bytes gathered;
  if (run.pieces > 1) {
    uint8_t* o = pixels;
    if (own_gather) {
      gathered = Take(run.bytes);
      if (!gathered) return false;
      o = gathered.get();
    }
    stream = o;
    for (size_t at = run.first; at < run.end;) {
      const uint32_t len = Be32(data + at);
      std::memcpy(o, data + at + 8, len);
      o += len;
      at += size_t{12} + len;
    }
  }
  // zlib keeps only the window the stream's header declares: a stream that reaches further
  // back is a fault to libpng. Whatever fits in that window cannot reach beyond it.
  if (run.bytes < 2) return false;
  const int window_bits = (stream[0] >> 4) + 8;
  if (window_bits < 15 && filtered_bytes > (uint64_t{1} << window_bits)) return false;

  Bytes own;
  uint8_t* filtered = pixels + free_bytes;
  if (own_rows) {
    own = Take(filtered_bytes);
    if (!own) return false;
    filtered = own.get();
  }
  {
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
    if (!d) return false;
    size_t used = 0;
    if (libdeflate_zlib_decompress_ex(d.get(), stream, run.bytes, filtered, filtered_bytes, &used,
                                      nullptr) != LIBDEFLATE_SUCCESS ||
        used != run.bytes)
      return false;
  }
  gathered.reset();

  // Row y of the pixels ends before filtered row y + 1 begins (4w >= 1 + channels * w), so
  // writing it never overwrites rows still to be read.
  Bytes rows = Take(3 * (row_bytes + 16));
  if (!rows) return false;
  uint8_t* row = rows.get();
  uint8_t* prior = row + row_bytes + 16;
  uint8_t* last = prior + row_bytes + 16;  // the last row, with slack to read past its end
  std::memset(row, 0, 3 * (row_bytes + 16));
  const bool direct = (l.colour_type == 2 && !l.has_key) || l.colour_type == 6;
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* src = filtered + y * (row_bytes + 1);
    const int type = src[0];
    if (type > 4) return false;
    const uint8_t* in = src + 1;
    if (y + 1 == h) in = static_cast<const uint8_t*>(std::memcpy(last, in, row_bytes));
    Pixel* out = bitmap->Row(static_cast<int>(y));
    if (!Unfilter(type, in, row, prior, row_bytes, channels, direct ? out : nullptr))
      ToPixels(l, row, out);
    std::swap(row, prior);
  }
  return true;
}

}  // namespace vt4::imaging
