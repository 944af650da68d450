/*
 * Encodes small pictures by driving libjpeg, libpng, giflib and libtiff directly, so that tests
 * can pick layouts such as YCCK, Adam7 or tiled BigTIFF. The JPEG builders share one sequence:
 * describe the input, take the defaults, override them, start, write extra markers, write the
 * rows, then collect the bytes. PNG and GIF data reach a byte vector through write callbacks,
 * while TIFF goes through a temporary file that is read back. Sample buffers must cover the whole
 * picture in the chosen layout, because rows are addressed by offset alone.
 */
#include "fixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <tiffio.h>

namespace vt4::test {

// Calls f once per pixel, row by row from the top, so a callback that keeps state sees a fixed
// order.
std::unique_ptr<imaging::CBitmap> Pattern(int w, int h, const std::function<Pixel(int, int)>& f) {
  auto b = imaging::CBitmap::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->Set(x, y, f(x, y));
  return b;
}

namespace {
// A libjpeg compressor writing to memory. The compressor keeps pointers to e, buf and size, so an
// object must stay where it was constructed and must not be copied.
struct JpegOut {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JpegOut() {
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    // With buf null and size 0, libjpeg allocates the output with malloc and enlarges it as
    // needed.
    jpeg_mem_dest(&c, &buf, &size);
  }
  // Call once, after all image_height rows are written; libjpeg treats missing rows as an error.
  // buf and size are final only after jpeg_finish_compress, and the buffer stays ours to free,
  // since destroying the compressor does not release it.
  Bytes Finish() {
    jpeg_finish_compress(&c);
    Bytes out(buf, buf + size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
  }
};
}  // namespace

Bytes JpegCmyk(int w, int h, const std::vector<uint8_t>& cmyk, bool adobe_marker) {
  JpegOut j;
  j.c.image_width = w;
  j.c.image_height = h;
  j.c.input_components = 4;
  j.c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&j.c);
  // YCCK needs the Adobe marker to be told from CMYK; without the marker the file is CMYK.
  jpeg_set_colorspace(&j.c, adobe_marker ? JCS_YCCK : JCS_CMYK);
  // Must follow jpeg_set_colorspace, which turns the marker on for CMYK as well.
  j.c.write_Adobe_marker = adobe_marker ? TRUE : FALSE;
  // Quality 100 makes the quantiser steps 1. YCCK still has its chroma halved both ways by
  // default, so neighbouring pixels of different colours blend.
  jpeg_set_quality(&j.c, 100, TRUE);
  jpeg_start_compress(&j.c, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&cmyk[static_cast<size_t>(y) * w * 4]);
    jpeg_write_scanlines(&j.c, &row, 1);
  }
  return j.Finish();
}

Bytes JpegGrey(int w, int h, uint8_t value) {
  JpegOut j;
  j.c.image_width = w;
  j.c.image_height = h;
  j.c.input_components = 1;
  j.c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&j.c);
  // A flat block has only a DC term, 8 * (value - 128), and the DC step at quality 95 is 2, so
  // quantisation loses nothing: 100 gives -224, stored as -112.
  jpeg_set_quality(&j.c, 95, TRUE);
  jpeg_start_compress(&j.c, TRUE);
  std::vector<uint8_t> row(w, value);
  for (int y = 0; y < h; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&j.c, &r, 1);
  }
  return j.Finish();
}

Bytes JpegSamples(int w, int h, int components, const Bytes& samples, int quality, bool full_chroma,
                  const Bytes& icc_profile) {
  JpegOut j;
  j.c.image_width = w;
  j.c.image_height = h;
  j.c.input_components = components;
  j.c.in_color_space = components == 4 ? JCS_CMYK : components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&j.c);
  jpeg_set_quality(&j.c, quality, TRUE);
  // The defaults sample RGB's luma 2x2 against 1x1 for chroma; equal factors keep chroma at full
  // resolution. They must be set after the defaults and before the start.
  if (full_chroma)
    for (int i = 0; i < j.c.num_components; ++i)
      j.c.comp_info[i].h_samp_factor = j.c.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&j.c, TRUE);
  // Profile markers are accepted only between the start and the first row. A long profile is split
  // over several APP2 segments.
  if (!icc_profile.empty())
    jpeg_write_icc_profile(&j.c, icc_profile.data(), static_cast<unsigned>(icc_profile.size()));
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + static_cast<size_t>(y) * w * components);
    jpeg_write_scanlines(&j.c, &row, 1);
  }
  return j.Finish();
}

Bytes JpegWithExif(int w, int h, const std::vector<std::pair<uint16_t, std::string>>& tags) {
  ExifData* ed = exif_data_new();
  exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
  for (const auto& [tag, text] : tags) {
    ExifEntry* e = exif_entry_new();
    exif_content_add_entry(ed->ifd[EXIF_IFD_0], e);
    e->tag = static_cast<ExifTag>(tag);
    e->format = EXIF_FORMAT_ASCII;
    // The EXIF ASCII count includes the terminating NUL, so "abc" has 4 components.
    e->components = text.size() + 1;
    e->size = static_cast<unsigned>(text.size() + 1);
    // The entry takes over this block and releases it with free, hence malloc.
    e->data = static_cast<unsigned char*>(std::malloc(e->size));
    std::memcpy(e->data, text.c_str(), e->size);
    // The IFD holds its own reference, so dropping ours leaves the entry alive until
    // exif_data_unref.
    exif_entry_unref(e);
  }
  unsigned char* raw = nullptr;
  unsigned int raw_size = 0;
  exif_data_save_data(ed, &raw, &raw_size);
  exif_data_unref(ed);
  JpegOut j;
  j.c.image_width = w;
  j.c.image_height = h;
  j.c.input_components = 3;
  j.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&j.c);
  jpeg_start_compress(&j.c, TRUE);
  // raw already starts with the "Exif" identifier, so it is the complete APP1 payload. One segment
  // carries at most 65533 bytes.
  jpeg_write_marker(&j.c, JPEG_APP0 + 1, raw, raw_size);
  std::free(raw);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3, 100);
  for (int y = 0; y < h; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&j.c, &r, 1);
  }
  return j.Finish();
}

Bytes Png(int w, int h, const PngLayout& layout, const std::vector<std::vector<uint8_t>>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, layout.depth, layout.colour_type,
               layout.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> pal;
  // An incomplete last triple is ignored: 7 bytes give 2 colours.
  for (size_t i = 0; i + 2 < layout.palette.size(); i += 3)
    pal.push_back({layout.palette[i], layout.palette[i + 1], layout.palette[i + 2]});
  if (!pal.empty()) png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
  if (!layout.trns.empty())
    png_set_tRNS(png, info, layout.trns.data(), static_cast<int>(layout.trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (const auto& r : rows) ptrs.push_back(const_cast<png_bytep>(r.data()));
  // Takes h full-width rows even when interlaced; libpng makes the Adam7 passes itself. Below 8
  // bits the samples must be packed as in the file.
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {
// giflib takes a count other than n as a failed write.
int GifWrite(GifFileType* g, const GifByteType* d, int n) {
  auto* o = static_cast<Bytes*>(g->UserData);
  o->insert(o->end(), d, d + n);
  return n;
}
}  // namespace

Bytes Gif(int w, int h, const std::vector<uint8_t>& palette_rgb,
          const std::vector<uint8_t>& indices, int transparent, bool interlace) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, GifWrite, &err);
  // The table always has 256 entries, with black after the given colours, so the global palette
  // takes 768 bytes in the file. palette_rgb may hold at most 256 triples.
  std::vector<GifColorType> colours(256);
  const int n = static_cast<int>(palette_rgb.size() / 3);
  for (int i = 0; i < n; ++i)
    colours[i] = {palette_rgb[i * 3], palette_rgb[i * 3 + 1], palette_rgb[i * 3 + 2]};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  // A negative index means no transparency and leaves out the control extension.
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(g, 0, 0, w, h, interlace, nullptr);
  // giflib writes lines in the order given, so interlacing is done here. For h = 10 the rows go 0,
  // 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlace ? 4 : 1); ++pass)
    for (int y = interlace ? kStart[pass] : 0; y < h; y += interlace ? kStep[pass] : 1)
      EGifPutLine(g, const_cast<GifPixelType*>(&indices[static_cast<size_t>(y) * w]), w);
  // Closing writes the trailer byte, so out is complete only after this.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

Bytes Tiff(int w, int h, const TiffLayout& layout, const std::vector<uint8_t>& samples) {
  TempFolder dir;
  const std::string path = dir / "a.tif";
  TIFF* t = TIFFOpen(path.c_str(), layout.big ? "w8" : "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, layout.orientation);
  if (layout.photometric == PHOTOMETRIC_RGB && layout.samples == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const size_t row = static_cast<size_t>(w) * layout.samples;
  if (layout.tile > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, layout.tile);
    std::vector<uint8_t> tile(static_cast<size_t>(layout.tile) * layout.tile * layout.samples);
    for (int ty = 0; ty < h; ty += layout.tile)
      for (int tx = 0; tx < w; tx += layout.tile) {
        // The buffer is reused, and edge tiles are stored full size: with w = 40 and tile 16, the
        // tile at 32 has 8 picture columns and 8 of zeros.
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = ty; y < std::min(h, ty + layout.tile); ++y)
          for (int x = tx; x < std::min(w, tx + layout.tile); ++x)
            std::memcpy(
                &tile[(static_cast<size_t>(y - ty) * layout.tile + (x - tx)) * layout.samples],
                &samples[y * row + static_cast<size_t>(x) * layout.samples], layout.samples);
        TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    for (int y = 0; y < h; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(&samples[y * row]), y, 0);
  }
  // Closing flushes the data and writes the directory, so it must come before the read.
  TIFFClose(t);
  return ReadFileBytes(path);
}

Bytes TiffRgba(int w, int h, const std::vector<uint8_t>& rgba) {
  return Tiff(w, h, TiffLayout{}, rgba);
}

// Returns an empty vector both for a file that cannot be opened and for an empty one.
Bytes ReadFileBytes(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Replaces existing content; empty input still creates an empty file.
void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Bitwise form of the CRC-32 that zlib computes; for a PNG chunk, p starts at the type, not the
// length.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch: c = 1 becomes 0xEDB88320, c = 2 becomes 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c ^ 0xFFFFFFFFu;
}

}  // namespace vt4::test
