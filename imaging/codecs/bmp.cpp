// BMP: our own reader and writer. Reads 1, 4, 8, 16, 24 and 32 bits per pixel, BI_RGB,
// BI_RLE8, BI_RLE4 and BI_BITFIELDS (and the alpha-bitfields variant), bottom-up and
// top-down. Every size in the headers is checked against the file before a pixel is read;
// the palette is a fixed table, so nothing but the bitmap is allocated.
#include <cstring>

#include "imaging/codecs/codec.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"

namespace vt4::imaging {
namespace {

uint32_t U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

// One channel of a bit-field pixel scaled to 0..255.
struct Field {
  int shift = 0;
  int bits = 0;
  uint32_t mask = 0;
  explicit Field(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
  }
  uint32_t Get(uint32_t v) const {
    if (!bits) return 0;
    const uint32_t x = (v & mask) >> shift;
    if (bits >= 8) return x >> (bits - 8);
    const uint32_t max = (1u << bits) - 1;
    return (x * 255 + max / 2) / max;
  }
};

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// Run-length data (BI_RLE8 or BI_RLE4, rows bottom-up unless |top_down|). Runs past the end of
// a row are cut there; pixels that no run reaches (after an end-of-line, an end-of-bitmap, a
// delta, or where the data ends) keep palette index 0, as Pillow reads them.
void DecodeRle(const uint8_t* p, size_t n, bool rle4, const uint32_t* palette, bool top_down,
               CBitmap* bmp) {
  const int64_t w = bmp->Width(), h = bmp->Height();
  for (int64_t y = 0; y < h; ++y) {
    imaging::Pixel* row = bmp->Row(static_cast<int>(y));
    for (int64_t x = 0; x < w; ++x) row[x] = palette[0];
  }
  int64_t x = 0, y = 0;  // y counts rows in stored order
  auto put = [&](uint32_t index) {
    if (x < w && y < h) bmp->Row(static_cast<int>(top_down ? y : h - 1 - y))[x] = palette[index];
    ++x;
  };
  size_t at = 0;
  while (at + 2 <= n && y < h) {
    const uint32_t count = p[at], value = p[at + 1];
    at += 2;
    if (count > 0) {  // a run of |count| pixels
      for (uint32_t i = 0; i < count && x < w; ++i)
        put(rle4 ? ((i & 1) ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta: right and up (in stored order)
      if (at + 2 > n) break;
      x += p[at];
      y += p[at + 1];
      at += 2;
    } else {  // absolute run of |value| pixels, padded to a 16-bit boundary
      const size_t bytes = rle4 ? (value + 1) / 2 : value;
      if (at + bytes > n) break;
      for (uint32_t i = 0; i < value; ++i)
        put(rle4 ? ((i & 1) ? p[at + i / 2] & 15 : p[at + i / 2] >> 4) : p[at + i]);
      at += bytes + (bytes & 1);
    }
  }
}

}  // namespace

ImageStatus DecodeBmp(const uint8_t* d, size_t size, const DecodeRequest& request,
                      DecodedImage* out) {
  const ImageStatus bad = ImageStatus::UnknownImageFormat;
  if (size < 26 || d[0] != 'B' || d[1] != 'M') return bad;
  const uint32_t offset = U32(d + 10);
  const uint32_t hsize = U32(d + 14);
  if (hsize != 12 && hsize < 40) return bad;
  if (size < 14 + static_cast<size_t>(hsize)) return bad;
  int64_t w, h;
  uint32_t bpp, compression = kRgb, colours = 0;
  if (hsize == 12) {
    w = U16(d + 18);
    h = static_cast<int16_t>(U16(d + 20));
    if (U16(d + 22) != 1) return bad;
    bpp = U16(d + 24);
  } else {
    w = static_cast<int32_t>(U32(d + 18));
    h = static_cast<int32_t>(U32(d + 22));
    if (U16(d + 26) != 1) return bad;
    bpp = U16(d + 28);
    compression = U32(d + 30);
    colours = U32(d + 46);
  }
  const bool top_down = h < 0;
  if (top_down) h = -h;
  out->info = {Format::Bmp, static_cast<int>(std::min<int64_t>(w, 0x7FFFFFFF)),
               static_cast<int>(std::min<int64_t>(h, 0x7FFFFFFF))};
  if (w <= 0 || h <= 0) return bad;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return bad;
  const bool rle = compression == kRle8 || compression == kRle4;
  if (compression == kRle8 && bpp != 8) return bad;
  if (compression == kRle4 && bpp != 4) return bad;
  if (!rle && compression != kRgb && compression != kBitfields && compression != kAlphaBitfields)
    return bad;
  if (!rle && compression != kRgb && bpp != 16 && bpp != 32) return bad;
  ImageStatus s = CheckSize(w, h, request);
  if (s != ImageStatus::Ok) return s;

  // Masks: in the header (V2 and later), after a 40-byte header, or the defaults.
  uint32_t rm = 0, gm = 0, bm = 0, am = 0;
  size_t palette_at = 14 + hsize;
  if (compression != kRgb && !rle) {
    size_t at = 14 + 40;
    const bool has_alpha_mask = hsize >= 56 || compression == kAlphaBitfields;
    // The masks follow a 40-byte header or sit inside a longer one; either way they must be
    // inside the file, whatever the header size claims.
    if (size < at + (has_alpha_mask ? 16 : 12)) return bad;
    if (hsize == 40) palette_at += has_alpha_mask ? 16 : 12;
    rm = U32(d + at);
    gm = U32(d + at + 4);
    bm = U32(d + at + 8);
    if (has_alpha_mask) am = U32(d + at + 12);
    if (!rm && !gm && !bm) return bad;
  } else if (bpp == 16) {
    rm = 0x7C00;
    gm = 0x03E0;
    bm = 0x001F;
  } else if (bpp == 32) {
    rm = 0xFF0000;
    gm = 0xFF00;
    bm = 0xFF;  // BI_RGB 32-bit: the fourth byte is not alpha
  }
  // Palette. Indices past the colours the file holds are opaque black, as every peer shows
  // them.
  uint32_t palette[256];
  for (uint32_t& entry : palette) entry = 0xFF000000u;
  uint32_t data_at = offset;
  if (bpp <= 8) {
    const uint32_t max = 1u << bpp;
    uint32_t n = colours ? colours : max;
    if (n > max) n = max;
    const size_t entry = hsize == 12 ? 3 : 4;
    if (palette_at + n * entry > size) return bad;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = d + palette_at + i * entry;
      palette[i] = imaging::Argb(255, p[2], p[1], p[0]);
    }
    // Some writers put the header's end as the pixel offset, which is the palette's start;
    // the pixels follow the palette then (Pillow reads such files so).
    if (offset <= palette_at) data_at = static_cast<uint32_t>(palette_at + n * entry);
  }
  if (data_at > size) return bad;
  if (rle) {
    auto bmp = CBitmap::Create(static_cast<int>(w), static_cast<int>(h));
    if (!bmp) return ImageStatus::OutOfMemory;
    DecodeRle(d + data_at, size - data_at, compression == kRle4, palette, top_down, bmp.get());
    out->bitmap = std::move(bmp);
    return ImageStatus::Ok;
  }
  const uint64_t stride = ((static_cast<uint64_t>(w) * bpp + 31) / 32) * 4;
  // The last stored row needs its pixels, not its padding (writers that leave it off exist).
  const uint64_t need =
      stride * static_cast<uint64_t>(h - 1) + (static_cast<uint64_t>(w) * bpp + 7) / 8;
  if (need > size - data_at) return bad;  // truncated

  auto bmp = CBitmap::Create(static_cast<int>(w), static_cast<int>(h));
  if (!bmp) return ImageStatus::OutOfMemory;
  const Field fr(rm), fg(gm), fb(bm), fa(am);
  for (int64_t row = 0; row < h; ++row) {
    const uint8_t* src = d + data_at + stride * static_cast<uint64_t>(row);
    imaging::Pixel* dst = bmp->Row(static_cast<int>(top_down ? row : h - 1 - row));
    switch (bpp) {
      case 1:
      case 4:
      case 8: {
        const uint32_t per = 8 / bpp, mask = (1u << bpp) - 1;
        for (int64_t x = 0; x < w; ++x) {
          const uint32_t byte = src[x / per];
          const uint32_t shift = 8 - bpp * (1 + x % per);
          dst[x] = palette[(byte >> shift) & mask];
        }
        break;
      }
      case 24:
        for (int64_t x = 0; x < w; ++x, src += 3)
          dst[x] = imaging::Argb(255, src[2], src[1], src[0]);
        break;
      case 16:
      case 32: {
        const bool fast = bpp == 32 && rm == 0xFF0000 && gm == 0xFF00 && bm == 0xFF;
        for (int64_t x = 0; x < w; ++x) {
          const uint32_t v = bpp == 16 ? U16(src + x * 2) : U32(src + x * 4);
          if (fast)
            dst[x] = am == 0xFF000000u ? v : (v | 0xFF000000u);
          else
            dst[x] = imaging::Argb(am ? fa.Get(v) : 255, fr.Get(v), fg.Get(v), fb.Get(v));
        }
        break;
      }
    }
  }
  out->bitmap = std::move(bmp);
  return ImageStatus::Ok;
}

namespace {
void Put16(uint8_t* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
}  // namespace

ImageStatus EncodeBmp(const CBitmap& b, platform::CByteStream* out) {
  const bool alpha = !imaging::IsOpaque(b);
  const uint32_t bpp = alpha ? 32 : 24;
  const uint32_t hsize = alpha ? 108 : 40;  // BITMAPV4HEADER carries the alpha mask
  const uint64_t stride = ((static_cast<uint64_t>(b.Width()) * bpp + 31) / 32) * 4;
  const uint64_t image = stride * b.Height();
  const uint64_t total = 14 + hsize + image;
  if (total > 0xFFFFFFFFu) return ImageStatus::InvalidParameter;
  uint8_t head[14 + 108] = {};
  head[0] = 'B';
  head[1] = 'M';
  Put32(head + 2, static_cast<uint32_t>(total));
  Put32(head + 10, 14 + hsize);
  Put32(head + 14, hsize);
  Put32(head + 18, static_cast<uint32_t>(b.Width()));
  Put32(head + 22, static_cast<uint32_t>(b.Height()));  // bottom-up
  Put16(head + 26, 1);
  Put16(head + 28, bpp);
  Put32(head + 30, alpha ? kBitfields : kRgb);
  Put32(head + 34, static_cast<uint32_t>(image));
  Put32(head + 38, 2835);  // 72 dpi
  Put32(head + 42, 2835);
  if (alpha) {
    Put32(head + 54, 0x00FF0000);
    Put32(head + 58, 0x0000FF00);
    Put32(head + 62, 0x000000FF);
    Put32(head + 66, 0xFF000000);
    Put32(head + 70, 0x73524742);  // 'sRGB'
  }
  if (!out->Write(head, 14 + hsize)) return ImageStatus::OutOfMemory;
  std::vector<uint8_t> row(stride, 0);
  for (int y = b.Height() - 1; y >= 0; --y) {
    const imaging::Pixel* p = b.Row(y);
    if (alpha) {
      std::memcpy(row.data(), p, static_cast<size_t>(b.Width()) * 4);
    } else {
      uint8_t* o = row.data();
      for (int x = 0; x < b.Width(); ++x, o += 3) {
        o[0] = imaging::B(p[x]);
        o[1] = imaging::G(p[x]);
        o[2] = imaging::R(p[x]);
      }
    }
    if (!out->Write(row.data(), row.size())) return ImageStatus::OutOfMemory;
  }
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
