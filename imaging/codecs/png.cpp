// PNG through libpng. As with JPEG, errors leave by longjmp into one function whose frame
// holds only the plain state struct. libpng reads the header chunks of every file; the rows
// of the common ones come from the fast reader (png_fast.h), the rest from libpng.
#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/png_fast.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"

namespace vt4::imaging {
namespace {

struct ReadState {
  const uint8_t* data;
  size_t size;
  size_t pos;
  const DecodeRequest* request;
  DecodedImage* out;
  int status;
  size_t alloc_limit;  // the largest single allocation libpng may make now
  PngRowReader reader;
  PngSampleLayout layout;  // for the fast reader, from the header chunks
  bool fast;               // the fast reader read the rows and checked the rest of the file
};

// Every allocation of libpng (and of zlib under it) passes here: nothing larger than the
// current limit is made, whatever a chunk claims. The limit is the metadata bound while the
// chunks before the pixels are read, and grows to the row buffers' size once the header is
// known to be within the pixel bound.
png_voidp Allocate(png_structp png, png_alloc_size_t n) {
  auto* st = static_cast<ReadState*>(png_get_mem_ptr(png));
  if (n > st->alloc_limit) {
    st->status = static_cast<int>(ImageStatus::OutOfMemory);
    return nullptr;
  }
  return std::malloc(n);
}
void Release(png_structp, png_voidp p) { std::free(p); }

// Chunks that libpng skips unread (see RunRead); every other chunk is read into memory whole.
bool SkippedUnread(const uint8_t* type) {
  return std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "tEXt", 4) == 0 ||
         std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

// libpng reports an over-long chunk only as a benign warning after it has allocated and
// zeroed the claimed size (a 57-byte file may claim a gigabyte). The chunk lengths are
// checked here first, from the bytes: a chunk longer than the metadata bound that would be
// read into memory makes the file undecodable.
bool ChunksWithinBound(const uint8_t* d, size_t size, int64_t bound) {
  for (size_t at = 8; at + 8 <= size;) {
    const uint32_t len = (uint32_t{d[at]} << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
    if (len > 0x7FFFFFFFu) return false;
    if (!SkippedUnread(d + at + 4) && static_cast<int64_t>(len) > bound) return false;
    if (std::memcmp(d + at + 4, "IEND", 4) == 0) break;
    at += size_t{12} + len;
  }
  return true;
}

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
  if (n > st->size - st->pos) png_error(png, "truncated");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

bool MakeBitmap(DecodedImage* out, int w, int h) {
  out->bitmap = CBitmap::Create(w, h);
  return out->bitmap != nullptr;
}
void KeepProfile(DecodedImage* out, const uint8_t* p, size_t n) { out->icc.assign(p, p + n); }
void KeepExif(DecodedImage* out, const uint8_t* p, size_t n) {
  static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  out->exif.assign(kHeader, kHeader + 6);
  out->exif.insert(out->exif.end(), p, p + n);
}

// What libpng's header reading decided about samples and pixels, for the fast reader. Read
// before png_read_update_info, which drops the tRNS count once alpha is to be expanded.
void DescribeSamples(png_structp png, png_infop info, int colour, int depth, PngSampleLayout* l) {
  png_bytep trans = nullptr;
  int num_trans = 0;
  png_color_16p key = nullptr;
  if (!png_get_tRNS(png, info, &trans, &num_trans, &key)) num_trans = 0;
  l->colour_type = colour;
  l->depth = depth;
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (!png_get_PLTE(png, info, &palette, &entries)) entries = 0;
    // Indices past the palette read as black, past the tRNS entries as opaque.
    for (int i = 0; i < 256; ++i) {
      const png_color c = i < entries ? palette[i] : png_color{0, 0, 0};
      l->lookup[i] = Argb(i < num_trans && trans ? trans[i] : 255, c.red, c.green, c.blue);
    }
  } else if (colour == PNG_COLOR_TYPE_GRAY) {
    // The key compares with a sample by its low bits; fewer than 8 are scaled up to 8.
    const int top = depth < 8 ? (1 << depth) - 1 : 255;
    const int k = num_trans > 0 && key ? (key->gray & top) : -1;
    for (int v = 0; v <= top; ++v) {
      const int g = v * (255 / top);
      l->lookup[v] = Argb(v == k ? 0 : 255, g, g, g);
    }
  } else if (colour == PNG_COLOR_TYPE_RGB && num_trans > 0 && key) {
    l->has_key = true;
    l->key_r = static_cast<uint8_t>(key->red);
    l->key_g = static_cast<uint8_t>(key->green);
    l->key_b = static_cast<uint8_t>(key->blue);
  }
}

void RunRead(png_structp png, png_infop info, ReadState* st) {
  if (setjmp(png_jmpbuf(png))) {
    if (st->status == 0) st->status = static_cast<int>(ImageStatus::UnknownImageFormat);
    return;
  }
  st->status = 0;
  png_set_read_fn(png, st, ReadBytes);
  // Header sizes are checked against the pixel bound below; these stop absurd values early.
  png_set_user_limits(png, 0x7FFFFFFF / 4, 0x7FFFFFFF / 4);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(st->request->max_metadata_bytes));
  // Text is never used, and every compressed text chunk may inflate to the chunk limit, so a
  // small file could cost seconds of inflating: these chunks are skipped unread.
  static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 3);
  png_read_info(png, info);
  png_uint_32 w, h;
  int depth, colour, interlace;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  st->out->info = {Format::Png, static_cast<int>(w), static_cast<int>(h)};
  int s = static_cast<int>(CheckSize(w, h, *st->request));
  if (s != 0) {
    st->status = s;
    return;
  }
  st->layout.width = static_cast<int>(w);
  st->layout.height = static_cast<int>(h);
  DescribeSamples(png, info, colour, depth, &st->layout);
  png_set_expand(png);    // palette to RGB, tRNS to alpha, low-depth grey to 8 bits
  png_set_scale_16(png);  // 16-bit samples rounded to 8 bits
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  // libpng's two row buffers hold at most 8 bytes a pixel (16-bit RGBA before the transforms).
  const uint64_t row_buffer = (uint64_t{w} + 1) * 8 + 64;
  if (!FitsBudget(*st->request, uint64_t{w} * h, 2 * row_buffer)) {
    st->status = static_cast<int>(ImageStatus::OutOfMemory);
    return;
  }
  st->alloc_limit =
      std::max(static_cast<size_t>(st->request->max_metadata_bytes), size_t{row_buffer});
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) {
    st->status = static_cast<int>(ImageStatus::UnknownImageFormat);
    return;
  }
  if (!MakeBitmap(st->out, static_cast<int>(w), static_cast<int>(h))) {
    st->status = static_cast<int>(ImageStatus::OutOfMemory);
    return;
  }
  png_uint_32 exif_len = 0;
  png_bytep exif = nullptr;
  // libpng has read the chunks before the image data and stands at the first IDAT's data.
  PngLateExif late;
  if (st->reader == PngRowReader::Fast && passes == 1 && depth <= 8 && st->pos >= 8) {
    late.before_data = png_get_eXIf_1(png, info, &exif_len, &exif) != 0;
    st->fast = ReadPngRowsFast(st->data, st->size, st->pos - 8, st->layout, *st->request,
                               st->out->bitmap.get(), &late);
  }
  if (!st->fast) {
    // Row by row into the bitmap, each pass of an interlaced file over all rows (what
    // png_read_image does, without its array of a pointer per row).
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < h; ++y)
        png_read_row(png, reinterpret_cast<png_bytep>(st->out->bitmap->Row(static_cast<int>(y))),
                     nullptr);
    png_read_end(png, info);
  }
  if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif && exif_len)
    KeepExif(st->out, exif, exif_len);
  else if (st->fast && late.body)
    KeepExif(st->out, late.body, late.length);
  png_charp icc_name = nullptr;
  int icc_compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_len = 0;
  if (st->request->to_srgb &&
      png_get_iCCP(png, info, &icc_name, &icc_compression, &icc, &icc_len) && icc && icc_len)
    KeepProfile(st->out, icc, icc_len);
  st->status = 0;
}

struct WriteState {
  platform::CByteStream* stream;
  const CBitmap* bitmap;
  uint8_t* row;  // malloc'd, for RGB output
  int status;
};

void WriteBytes(png_structp png, png_bytep p, png_size_t n) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  if (!st->stream->Write(p, n)) {
    st->status = static_cast<int>(ImageStatus::OutOfMemory);
    png_error(png, "no memory");
  }
}
void Flush(png_structp) {}

void RunWrite(png_structp png, png_infop info, WriteState* st) {
  if (setjmp(png_jmpbuf(png))) {
    if (st->status == 0) st->status = static_cast<int>(ImageStatus::GenericError);
    return;
  }
  png_set_write_fn(png, st, WriteBytes, Flush);
  const CBitmap& b = *st->bitmap;
  const bool alpha = !imaging::IsOpaque(b);
  png_set_IHDR(png, info, static_cast<png_uint_32>(b.Width()), static_cast<png_uint_32>(b.Height()),
               8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);  // near level 6 in size on photos, several times faster
  png_write_info(png, info);
  if (alpha) {
    png_set_bgr(png);
  } else {
    st->row = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(b.Width()) * 3));
    if (!st->row) {
      st->status = static_cast<int>(ImageStatus::OutOfMemory);
      return;
    }
  }
  for (int y = 0; y < b.Height(); ++y) {
    const imaging::Pixel* src = b.Row(y);
    if (alpha) {
      png_write_row(png, reinterpret_cast<png_const_bytep>(src));
    } else {
      uint8_t* o = st->row;
      for (int x = 0; x < b.Width(); ++x, o += 3) {
        o[0] = imaging::R(src[x]);
        o[1] = imaging::G(src[x]);
        o[2] = imaging::B(src[x]);
      }
      png_write_row(png, st->row);
    }
  }
  png_write_end(png, info);
  st->status = 0;
}

}  // namespace

ImageStatus DecodePng(const uint8_t* data, size_t size, const DecodeRequest& request,
                      DecodedImage* out) {
  return DecodePngUsing(PngRowReader::Fast, data, size, request, out);
}

ImageStatus DecodePngUsing(PngRowReader reader, const uint8_t* data, size_t size,
                           const DecodeRequest& request, DecodedImage* out,
                           PngDecodeReport* report) {
  if (report) *report = {};
  if (!ChunksWithinBound(data, size, request.max_metadata_bytes))
    return ImageStatus::UnknownImageFormat;
  ReadState st{};
  st.reader = reader;
  st.data = data;
  st.size = size;
  st.request = &request;
  st.out = out;
  st.alloc_limit = static_cast<size_t>(request.max_metadata_bytes);
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning,
                                             &st, Allocate, Release);
  if (!png) return ImageStatus::OutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return ImageStatus::OutOfMemory;
  }
  RunRead(png, info, &st);
  png_destroy_read_struct(&png, &info, nullptr);
  if (report) report->fast = st.fast && st.status == 0;
  return static_cast<ImageStatus>(st.status);
}

ImageStatus EncodePng(const CBitmap& bitmap, platform::CByteStream* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png) return ImageStatus::OutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return ImageStatus::OutOfMemory;
  }
  WriteState st{out, &bitmap, nullptr, 0};
  RunWrite(png, info, &st);
  png_destroy_write_struct(&png, &info);
  std::free(st.row);
  return static_cast<ImageStatus>(st.status);
}

}  // namespace vt4::imaging
