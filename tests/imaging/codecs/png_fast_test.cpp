// The fast PNG row reader against libpng's: files built chunk by chunk (our own filtering,
// zlib streams, IDAT splits, faults), each decoded both ways and compared bit for bit, status,
// pixels and metadata; and whether the fast reader took the file.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imaging/codecs/codec.h"
#include "imaging/codecs/png_fast.h"

namespace {

using vt4::imaging::DecodedImage;
using vt4::imaging::DecodePngUsing;
using vt4::imaging::DecodeRequest;
using vt4::imaging::ImageStatus;
using vt4::imaging::PngDecodeReport;
using vt4::imaging::PngRowReader;
using Bytes = std::vector<uint8_t>;

// Turns a PngRecipe into the bytes of a PNG and runs them through the decoder twice. Build makes
// the raw rows, which go through FilterRows and Deflate into a zlib stream and then through
// AddChunk into a file; the recipe's hooks may change the stream, add chunks after the image data
// or alter the finished file. DecodeAndCompare decodes the result with both readers, records
// mismatches as test failures and returns whether the fast reader took the file. The tests sweep
// formats or walk a table of cases, and check that returned flag as well as the agreement.
void Put32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the body alone, while the CRC covers type and body. That is why |start| is
// taken after the length is written. An empty body still gives 12 bytes: length 0, the type and
// its CRC. |type| must have at least four characters.
void AddChunk(Bytes* file, const char* type, const Bytes& body) {
  Put32(file, static_cast<uint32_t>(body.size()));
  const size_t start = file->size();
  file->insert(file->end(), type, type + 4);
  file->insert(file->end(), body.begin(), body.end());
  Put32(file, static_cast<uint32_t>(crc32(0, file->data() + start, body.size() + 4)));
}

// A palette index counts as one sample, like grey. Colour type 4 is grey with alpha, and what is
// left, type 6, is RGBA.
int Channels(int colour) {
  return colour == 0 || colour == 3 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
}

// The distances are those of a + b - c to a, b and c, with the sum cancelled out. Ties go to a,
// then b, and the order of the comparisons matters, since a decoder breaks ties the same way. With
// a=10, b=20, c=15 the distances are 5, 5 and 0, so c is chosen.
uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters raw rows: row y gets filter |filter| (0..4), or when negative a different one each
// row (-1 cycles 0..4, -2 picks at random).
Bytes FilterRows(const std::vector<Bytes>& rows, int bpp, int filter, std::mt19937* rng) {
  Bytes out;
  // The first row has no row above it, and PNG filters then predict from zeros.
  Bytes zero(rows.empty() ? 0 : rows[0].size(), 0);
  for (size_t y = 0; y < rows.size(); ++y) {
    const Bytes& r = rows[y];
    const Bytes& up = y ? rows[y - 1] : zero;
    // The random choice draws from the caller's generator, so a recipe's seed fixes it too. In the
    // cycling mode row 7 gets filter 2.
    const int f = filter >= 0 ? filter : filter == -1 ? static_cast<int>(y % 5) : (*rng)() % 5;
    out.push_back(static_cast<uint8_t>(f));
    for (size_t i = 0; i < r.size(); ++i) {
      // Neighbours come from the raw rows, not from the filtered output, because a decoder
      // predicts from bytes it has already restored. The first |bpp| bytes have no left pixel and
      // use 0 for both a and c.
      const int a = i >= size_t(bpp) ? r[i - bpp] : 0, b = up[i],
                c = i >= size_t(bpp) ? up[i - bpp] : 0;
      const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : Paeth(a, b, c);
      // The cast keeps the difference modulo 256. A raw byte 3 with prediction 250 is stored as 9,
      // and 250 + 9 = 259 wraps back to 3 when decoded.
      out.push_back(static_cast<uint8_t>(r[i] - pred));
    }
  }
  return out;
}

// Positive |window_bits| make zlib write its two-byte header and the Adler-32 trailer. The output
// buffer is sized by deflateBound, so a single deflate call with Z_FINISH completes the stream.
Bytes Deflate(const Bytes& raw, int level, int window_bits) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, raw.size()) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cut to the bytes written; the unused tail would otherwise end up in the IDAT chunks as data
  // after the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One PNG file, described by what goes into it.
struct PngRecipe {
  // The defaults make a small 8-bit RGBA picture: five rows of 1 + 7 * 4 = 29 bytes, so 145 bytes
  // before compression.
  int w = 7, h = 5;
  int colour = 6;
  int depth = 8;
  int interlace = 0;
  int filter = -1;
  int idat_piece = 0;  // bytes per IDAT chunk, 0 = one chunk
  // Level 0 stores the rows uncompressed, which puts them at known offsets for edit_stream.
  int level = 6;
  int window_bits = 15;
  int palette_entries = 256;
  // For a palette this is one alpha byte per entry; for grey and RGB it is the key colour, two
  // bytes per sample with the high byte first.
  Bytes trns;                                      // the tRNS body as stored
  bool sample_in_key = false;                      // make some samples equal to the tRNS key
  Bytes exif;                                      // an eXIf body before IDAT
  bool icc = false;                                // an sRGB iCCP before IDAT
  // Runs before the stream is split into chunks, so the IDAT CRCs match the changed bytes and the
  // fault stays inside the zlib data.
  std::function<void(Bytes* stream)> edit_stream;  // changes the zlib stream
  // Chunks after the IDAT run; and what is done to the finished file.
  std::function<void(Bytes* file)> after_idat;
  // Runs last, on bytes whose CRCs are already written. An edit inside a chunk therefore also
  // breaks its CRC, unless the hook recomputes it.
  std::function<void(Bytes* file)> edit_file;
};

Bytes IccProfile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number n = 0;
  // Without a buffer the call reports the size needed; the second call then fills a buffer of that
  // size.
  cmsSaveProfileToMem(p, nullptr, &n);
  Bytes b(n);
  cmsSaveProfileToMem(p, b.data(), &n);
  cmsCloseProfile(p);
  return b;
}

Bytes Build(const PngRecipe& s) {
  // Seeded from the recipe, so the same recipe gives the same pixels in each run and a failure can
  // be repeated.
  std::mt19937 rng(s.w * 131 + s.h * 7 + s.colour);
  const int channels = Channels(s.colour);
  // Rows are padded to whole bytes: nine 1-bit samples give (9 + 7) / 8 = 2 bytes.
  const size_t row_bytes = (size_t(s.w) * channels * s.depth + 7) / 8;
  // The filters look back by whole bytes, at least one. 1-bit grey would give 1 / 8 = 0 and is
  // raised to 1, while 16-bit RGB gives 6.
  const int bpp = std::max(1, channels * s.depth / 8);
  std::vector<Bytes> rows(s.h, Bytes(row_bytes));
  for (auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      // Smooth enough that the filters matter, with some noise and the full range.
      r[i] = static_cast<uint8_t>((i * 3 + (&r - &rows[0]) * 5) + rng() % 24);
      // Palette indices over every entry and a few past the palette.
      if (s.colour == 3 && s.depth == 8)
        r[i] = static_cast<uint8_t>(rng() % std::min(256, s.palette_entries + 4));
      // Takes the low byte of the key's first sample, for about a third of the bytes. An RGB pixel
      // matches when all three bytes do, roughly 1 in 27 by this line, which is why the RGB key
      // cases use larger pictures.
      if (s.sample_in_key && s.trns.size() >= 2 && rng() % 3 == 0) r[i] = s.trns[1];
    }
  Bytes stream = Deflate(FilterRows(rows, bpp, s.filter, &rng), s.level, s.window_bits);
  if (s.edit_stream) s.edit_stream(&stream);

  // The signature is 8 bytes and IHDR follows directly, so its offsets are fixed: type at 12,
  // width at 16, height at 20, CRC at 29. The hooks that patch the header rely on this.
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Put32(&ihdr, s.w);
  Put32(&ihdr, s.h);
  ihdr.insert(ihdr.end(), {uint8_t(s.depth), uint8_t(s.colour), 0, 0, uint8_t(s.interlace)});
  AddChunk(&file, "IHDR", ihdr);
  if (s.icc) {
    // The profile name with its terminating zero, then compression method 0, then the
    // zlib-compressed profile.
    Bytes body = {'s', 'R', 'G', 'B', 0, 0};
    const Bytes profile = IccProfile();
    uLongf n = compressBound(profile.size());
    Bytes z(n);
    // compress lowers |n| from the bound to the size written, and just that many bytes go into the
    // chunk.
    compress(z.data(), &n, profile.data(), profile.size());
    body.insert(body.end(), z.begin(), z.begin() + n);
    AddChunk(&file, "iCCP", body);
  }
  if (!s.exif.empty()) AddChunk(&file, "eXIf", s.exif);
  if (s.colour == 3) {
    Bytes plte;
    for (int i = 0; i < s.palette_entries; ++i)
      plte.insert(plte.end(), {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13)});
    AddChunk(&file, "PLTE", plte);
  }
  if (!s.trns.empty()) AddChunk(&file, "tRNS", s.trns);
  // A 25-byte stream with pieces of 10 becomes chunks of 10, 10 and 5 bytes. Without a piece size
  // the loop runs once over the whole stream.
  const size_t piece = s.idat_piece > 0 ? size_t(s.idat_piece) : stream.size();
  for (size_t at = 0; at < stream.size(); at += piece)
    AddChunk(&file, "IDAT",
             Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece)));
  if (s.after_idat) s.after_idat(&file);
  AddChunk(&file, "IEND", {});
  // IEND is already in place here, so a hook finds it in the last 12 bytes of the file.
  if (s.edit_file) s.edit_file(&file);
  return file;
}

struct Outcome {
  ImageStatus status;
  bool fast;
  DecodedImage image;
};

Outcome DecodeWith(PngRowReader reader, const Bytes& file, const DecodeRequest& request) {
  Outcome o{};
  PngDecodeReport report;
  o.status = DecodePngUsing(reader, file.data(), file.size(), request, &o.image, &report);
  o.fast = report.fast;
  return o;
}

// Both readers agree in every respect; returns whether the fast one took the file.
bool DecodeAndCompare(const Bytes& file, const DecodeRequest& request = {}) {
  Outcome fast = DecodeWith(PngRowReader::Fast, file, request);
  Outcome slow = DecodeWith(PngRowReader::Libpng, file, request);
  // Guards the comparison itself: if the libpng run had used the fast reader, the two results
  // would agree without proving anything.
  EXPECT_EQ(slow.fast, false);
  EXPECT_EQ(fast.status, slow.status);
  // The bitmaps are dereferenced only when both decodes succeeded. A differing status has already
  // been recorded above, and two equal failures count as agreement.
  if (fast.status == ImageStatus::Ok && slow.status == ImageStatus::Ok) {
    EXPECT_EQ(fast.image.info.width, slow.image.info.width);
    EXPECT_EQ(fast.image.info.height, slow.image.info.height);
    const auto& a = *fast.image.bitmap;
    const auto& b = *slow.image.bitmap;
    EXPECT_EQ(a.Width(), b.Width());
    EXPECT_EQ(a.Height(), b.Height());
    if (a.Width() == b.Width() && a.Height() == b.Height()) {
      size_t first = 0;
      while (first < a.PixelCount() && a.Data()[first] == b.Data()[first]) ++first;
      // The message is evaluated only when the check fails, that is when |first| is below the
      // pixel count, so the reads in it stay inside both bitmaps.
      EXPECT_EQ(first, a.PixelCount()) << std::hex << "pixels differ first at " << first << ": "
                                       << a.Data()[first] << " libpng " << b.Data()[first];
    }
    EXPECT_EQ(fast.image.exif, slow.image.exif);
    EXPECT_EQ(fast.image.icc, slow.image.icc);
  }
  return fast.fast;
}

Bytes Rgb(int r, int g, int b) { return {0, uint8_t(r), 0, uint8_t(g), 0, uint8_t(b)}; }

// A minimal big-endian TIFF block: byte order, 42, the offset 8 of the first directory, and that
// directory with zero entries.
Bytes Exif() { return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}; }

// Flips a byte of the first chunk of that type (at its body's |offset|, or in its CRC).
std::function<void(Bytes*)> Spoil(const char* type, int offset) {
  // |type| is captured as a pointer, so the string must outlive the returned function; the callers
  // pass literals.
  return [type, offset](Bytes* f) {
    // Walks from just past the signature, 12 bytes plus the body per chunk. A file without such a
    // chunk is left unchanged.
    for (size_t at = 8; at + 12 <= f->size();) {
      const uint32_t len =
          (uint32_t((*f)[at]) << 24) | ((*f)[at + 1] << 16) | ((*f)[at + 2] << 8) | (*f)[at + 3];
      // A negative offset lands on body start plus length, the first CRC byte. Flipping a bit
      // always changes the byte, so the CRC no longer matches either way.
      if (std::memcmp(f->data() + at + 4, type, 4) == 0) {
        (*f)[at + 8 + (offset < 0 ? len : offset)] ^= 0x40;
        return;
      }
      at += 12 + len;
    }
  };
}

std::function<void(Bytes*)> AddAfter(const char* type, Bytes body) {
  return [type, body](Bytes* f) { AddChunk(f, type, body); };
}

// |fast| is the expected return of DecodeAndCompare. False does not mean that the file is broken:
// libpng may well decode what the fast reader declines.
struct Case {
  const char* name;
  PngRecipe recipe;
  bool fast;  // whether the fast reader is to take it
};

TEST(PngFastTest, ColourTypesAndFiltersMatchLibpng) {
  for (int colour : {0, 2, 3, 4, 6})
    for (int filter : {0, 1, 2, 3, 4, -1, -2})
      for (int w : {1, 2, 3, 5, 17, 64}) {
        PngRecipe s;
        s.colour = colour;
        s.filter = filter;
        s.w = w;
        // Nine rows let the cycling mode use each of the five filters, also on rows that have one
        // above; the 1x1 picture covers the case with no neighbours at all.
        s.h = w == 1 ? 1 : 9;
        SCOPED_TRACE("colour " + std::to_string(colour) + " filter " + std::to_string(filter) +
                     " width " + std::to_string(w));
        EXPECT_TRUE(DecodeAndCompare(Build(s)));
      }
}

// Grey and palette indices of 1, 2 and 4 bits: packing at odd widths, scaling, keys, short
// palettes and tRNS.
TEST(PngFastTest, LowBitDepthsMatchLibpng) {
  for (int colour : {0, 3})
    for (int depth : {1, 2, 4})
      for (int w : {1, 3, 5, 9, 17, 30})
        for (int variant = 0; variant < 3; ++variant) {
          PngRecipe s;
          s.colour = colour;
          s.depth = depth;
          s.w = w;
          s.h = 6;
          // Random filters with a look-back of one byte, which here holds several samples.
          s.filter = -2;
          if (colour == 3) {
            // The whole palette, one entry short (indices past it), a tRNS of two entries.
            s.palette_entries = variant == 1 ? (1 << depth) - 1 : 1 << depth;
            if (variant == 2) s.trns = {0, 90};
          } else if (variant > 0) {
            // A key inside the range, and one with bits above the sample's.
            s.trns = {0, static_cast<uint8_t>(variant == 1 ? 1 : 0xF1)};
          }
          SCOPED_TRACE("colour " + std::to_string(colour) + " depth " + std::to_string(depth) +
                       " width " + std::to_string(w) + " variant " + std::to_string(variant));
          EXPECT_TRUE(DecodeAndCompare(Build(s)));
        }
}

TEST(PngFastTest, CasesMatchLibpng) {
  // Starts from the default recipe, so an entry states only what differs from a plain RGBA file.
  auto with = [](std::function<void(PngRecipe*)> f) {
    PngRecipe s;
    f(&s);
    return s;
  };
  const Case cases[] = {
      // Transparency and palettes.
      {"palette shorter than the indices", with([](PngRecipe* s) {
         s->colour = 3;
         // Build then draws indices 0 to 8, of which 5 to 8 lie past the palette.
         s->palette_entries = 5;
       }),
       true},
      {"palette tRNS shorter than palette", with([](PngRecipe* s) {
         s->colour = 3;
         s->w = 30;
         s->palette_entries = 10;
         s->trns = {0, 128, 255, 7};
       }),
       true},
      {"palette tRNS longer than palette", with([](PngRecipe* s) {
         s->colour = 3;
         s->palette_entries = 3;
         s->trns = {0, 1, 2, 3, 4};
       }),
       true},
      {"grey key", with([](PngRecipe* s) {
         s->colour = 0;
         s->trns = {0, 40};
         s->sample_in_key = true;
       }),
       true},
      {"grey key out of range", with([](PngRecipe* s) {
         s->colour = 0;
         // The key is 1 * 256 + 40 = 296, beyond an 8-bit sample, while samples of 40 do occur.
         // Comparing the whole key or just its low byte gives different alpha here, so the readers
         // must choose alike.
         s->trns = {1, 40};
         s->sample_in_key = true;
       }),
       true},
      {"RGB key", with([](PngRecipe* s) {
         s->colour = 2;
         s->w = 40;
         s->h = 12;
         s->trns = Rgb(40, 40, 40);
         s->sample_in_key = true;
       }),
       true},
      {"RGB key out of range", with([](PngRecipe* s) {
         s->colour = 2;
         s->w = 40;
         s->h = 12;
         s->trns = {1, 40, 1, 40, 1, 40};
         s->sample_in_key = true;
       }),
       true},
      {"tRNS on RGBA is ignored", with([](PngRecipe* s) {
         s->colour = 6;
         s->trns = {0, 1};
       }),
       true},
      // IDAT layout.
      {"one-byte IDAT chunks", with([](PngRecipe* s) { s->idat_piece = 1; }), true},
      {"odd IDAT chunks", with([](PngRecipe* s) {
         s->idat_piece = 7;
         s->w = 33;
         s->h = 20;
       }),
       true},
      {"zero-length IDAT inside and after", with([](PngRecipe* s) {
         s->idat_piece = 10;
         s->edit_file = [](Bytes* f) {
           // Insert an empty IDAT after the first IDAT and one just before IEND.
           Bytes empty;
           // The empty chunk is 12 bytes long, as is IEND, so inserting at end - 12 puts it right
           // before IEND and the IDAT run stays unbroken.
           AddChunk(&empty, "IDAT", {});
           size_t at = 8;
           while (std::memcmp(f->data() + at + 4, "IDAT", 4) != 0)
             at += 12 + ((*f)[at + 2] << 8 | (*f)[at + 3]);
           at += 12 + ((*f)[at + 2] << 8 | (*f)[at + 3]);
           f->insert(f->begin() + at, empty.begin(), empty.end());
           f->insert(f->end() - 12, empty.begin(), empty.end());
         };
       }),
       true},
      {"stored blocks", with([](PngRecipe* s) {
         // 200 rows of 801 bytes are 160200 bytes, more than the 65535 a stored block can hold, so
         // the stream has several blocks.
         s->level = 0;
         s->w = 200;
         s->h = 200;
       }),
       true},
      {"small window, small image", with([](PngRecipe* s) {
         // The whole raw data, 10 * 41 = 410 bytes, fits in the 512-byte window. In the next case
         // it is 50 * 401 = 20050 bytes, and the file is expected to go to libpng.
         s->window_bits = 9;
         s->w = 10;
         s->h = 10;
       }),
       true},
      {"small window, larger image", with([](PngRecipe* s) {
         s->window_bits = 9;
         s->w = 100;
         s->h = 50;
       }),
       false},
      {"declared window smaller than used", with([](PngRecipe* s) {
         s->w = 300;
         s->h = 60;
         s->filter = 2;
         // 0x1800 is 6144, which leaves 6 modulo 31, so the second byte becomes 25 and the header
         // is divisible by 31 as zlib demands. Only the declared window is then wrong.
         s->edit_stream = [](Bytes* z) {
           (*z)[0] = 0x18;  // CINFO 1 (512 bytes); fix the check bits
           (*z)[1] = static_cast<uint8_t>(31 - ((0x18 << 8) % 31));
         };
       }),
       false},
      // Chunks around the image data.
      {"text and time after IDAT", with([](PngRecipe* s) {
         s->after_idat = [](Bytes* f) {
           AddChunk(f, "tEXt", {'a', 0, 'b'});
           AddChunk(f, "tIME", {7, 230, 1, 1, 0, 0, 0});
         };
       }),
       true},
      {"private ancillary chunk after IDAT", with([](PngRecipe* s) {
         s->after_idat = AddAfter("prVt", {1, 2, 3});
       }),
       true},
      {"eXIf before IDAT", with([](PngRecipe* s) { s->exif = Exif(); }), true},
      {"eXIf after IDAT", with([](PngRecipe* s) { s->after_idat = AddAfter("eXIf", Exif()); }),
       true},
      {"eXIf before and after IDAT", with([](PngRecipe* s) {
         s->exif = Exif();
         // Unlike the first body, so the comparison of the decoded metadata would show if the
         // readers kept different ones.
         s->after_idat = AddAfter("eXIf", {'I', 'I', 42, 0});
       }),
       false},
      {"two eXIf after IDAT", with([](PngRecipe* s) {
         s->after_idat = [](Bytes* f) {
           AddChunk(f, "eXIf", Exif());
           AddChunk(f, "eXIf", {'I', 'I', 42, 0});
         };
       }),
       false},
      {"eXIf after IDAT with a bad byte order", with([](PngRecipe* s) {
         s->after_idat = AddAfter("eXIf", {'M', 'I', 0, 42});
       }),
       false},
      {"trailing garbage after IEND", with([](PngRecipe* s) {
         s->edit_file = [](Bytes* f) { f->insert(f->end(), {1, 2, 3, 4, 5}); };
       }),
       true},
      {"IDAT after another chunk", with([](PngRecipe* s) {
         // Even an empty IDAT breaks the rule that the IDAT chunks follow each other directly.
         s->after_idat = [](Bytes* f) {
           AddChunk(f, "tEXt", {'a', 0});
           AddChunk(f, "IDAT", {});
         };
       }),
       false},
      {"unknown critical chunk after IDAT",
       with([](PngRecipe* s) { s->after_idat = AddAfter("CRIT", {1}); }), false},
      {"PLTE after IDAT", with([](PngRecipe* s) {
         s->colour = 2;
         s->after_idat = AddAfter("PLTE", {1, 2, 3});
       }),
       false},
      {"IEND with data", with([](PngRecipe* s) {
         s->edit_file = [](Bytes* f) {
           // Removes the 12-byte IEND and writes one with a body and a valid CRC, so its length is
           // the only fault.
           f->resize(f->size() - 12);
           AddChunk(f, "IEND", {0});
         };
       }),
       false},
      // Faults.
      {"bad IDAT CRC", with([](PngRecipe* s) { s->edit_file = Spoil("IDAT", -1); }), false},
      {"bad IDAT data", with([](PngRecipe* s) {
         s->w = 40;
         s->h = 40;
         s->edit_file = Spoil("IDAT", 30);
       }),
       false},
      {"bad ancillary CRC after IDAT", with([](PngRecipe* s) {
         s->after_idat = AddAfter("tEXt", {'a', 0, 'b'});
         s->edit_file = Spoil("tEXt", -1);
       }),
       false},
      {"bad IEND CRC", with([](PngRecipe* s) { s->edit_file = Spoil("IEND", -1); }), false},
      {"bad Adler-32",
       with([](PngRecipe* s) { s->edit_stream = [](Bytes* z) { z->back() ^= 1; }; }), false},
      {"bad filter type", with([](PngRecipe* s) {
         s->level = 0;  // stored: the first row's filter byte is at a known place
         s->edit_stream = [](Bytes* z) {
           (*z)[7] = 5;
           // Recompute the Adler-32 over the stored data (one stored block after the header).
           const size_t n = z->size() - 2 - 5 - 4;
           // With the checksum made right again, the filter type 5, one past the last valid one,
           // is the only fault. The default picture gives 156 - 11 = 145 bytes to sum.
           const uLong a = adler32(1, z->data() + 7, static_cast<uInt>(n));
           for (int i = 0; i < 4; ++i) (*z)[z->size() - 4 + i] = uint8_t(a >> (24 - 8 * i));
         };
       }),
       false},
      {"stream too short", with([](PngRecipe* s) {
         s->edit_file = [](Bytes* f) {
           // Declare one row more than the stream holds.
           (*f)[8 + 8 + 7] += 1;
           // The CRC covers the type and the 13 header bytes, 17 in all, from offset 12. Without
           // the new CRC the file would fail on its header and never test the row count.
           const uint32_t c = static_cast<uint32_t>(crc32(0, f->data() + 12, 17));
           for (int i = 0; i < 4; ++i) (*f)[29 + i] = uint8_t(c >> (24 - 8 * i));
         };
       }),
       false},
      {"extra data after the stream", with([](PngRecipe* s) {
         s->edit_stream = [](Bytes* z) { z->insert(z->end(), {0, 0, 0}); };
       }),
       false},
      {"stream too long", with([](PngRecipe* s) {
         s->edit_file = [](Bytes* f) {
           (*f)[8 + 8 + 7] -= 1;  // one row fewer declared than stored
           const uint32_t c = static_cast<uint32_t>(crc32(0, f->data() + 12, 17));
           for (int i = 0; i < 4; ++i) (*f)[29 + i] = uint8_t(c >> (24 - 8 * i));
         };
       }),
       false},
      {"truncated in IDAT", with([](PngRecipe* s) {
         s->w = 30;
         s->h = 30;
         // 12 of the 60 bytes are IEND and 4 the IDAT CRC, so the stream itself loses its last 44
         // bytes.
         s->edit_file = [](Bytes* f) { f->resize(f->size() - 60); };
       }),
       false},
      {"truncated before IEND",
       with([](PngRecipe* s) { s->edit_file = [](Bytes* f) { f->resize(f->size() - 12); }; }),
       false},
      {"no IEND but garbage", with([](PngRecipe* s) {
         s->edit_file = [](Bytes* f) {
           f->resize(f->size() - 12);
           f->insert(f->end(), 20, 0xEE);
         };
       }),
       false},
      // What the fast reader leaves to libpng.
      {"interlaced", with([](PngRecipe* s) { s->interlace = 1; }), false},
      {"16-bit", with([](PngRecipe* s) {
         s->depth = 16;
         s->colour = 2;
       }),
       false},
      {"16-bit grey with alpha", with([](PngRecipe* s) {
         s->depth = 16;
         s->colour = 4;
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAndCompare(Build(c.recipe)), c.fast);
  }
}

TEST(PngFastTest, MetadataAndBoundsMatchLibpng) {
  PngRecipe s;
  s.icc = true;
  s.exif = Exif();
  DecodeRequest to_srgb;
  to_srgb.to_srgb = true;
  EXPECT_TRUE(DecodeAndCompare(Build(s), to_srgb));
  // Two empty profiles would also compare equal, so this makes sure that one was really read.
  EXPECT_FALSE(DecodeWith(PngRowReader::Fast, Build(s), to_srgb).image.icc.empty());

  // A text chunk after the data longer than the metadata bound: libpng refuses the file.
  PngRecipe text;
  text.after_idat = AddAfter("tEXt", Bytes(3000, 'x'));
  DecodeRequest small;
  small.max_metadata_bytes = 1000;
  EXPECT_FALSE(DecodeAndCompare(Build(text), small));
  EXPECT_NE(DecodeWith(PngRowReader::Fast, Build(text), small).status, ImageStatus::Ok);

  // Over the pixel bound, and a header that claims a huge picture with a few bytes of data.
  PngRecipe big;
  big.w = 300;
  big.h = 300;
  DecodeRequest bound;
  // One row less than the picture's 300 * 300 pixels.
  bound.max_pixels = 300 * 299;
  EXPECT_FALSE(DecodeAndCompare(Build(big), bound));
  PngRecipe huge;
  // Writes 0x000186A0 = 100000 into both width and height and renews the header CRC, so the size
  // is refused for its memory and not for a damaged header.
  huge.edit_file = [](Bytes* f) {
    for (int i : {16, 20})
      (*f)[i] = 0x00, (*f)[i + 1] = 0x01, (*f)[i + 2] = 0x86, (*f)[i + 3] = 0xA0;
    const uint32_t c = static_cast<uint32_t>(crc32(0, f->data() + 12, 17));
    for (int i = 0; i < 4; ++i) (*f)[29 + i] = uint8_t(c >> (24 - 8 * i));
  };
  EXPECT_FALSE(DecodeAndCompare(Build(huge)));
  EXPECT_EQ(DecodeWith(PngRowReader::Fast, Build(huge), {}).status, ImageStatus::OutOfMemory);

  // A budget that holds the bitmap but not the fast reader's own buffer for RGBA rows.
  PngRecipe rgba;
  rgba.w = 600;
  rgba.h = 600;
  DecodeRequest tight;
  // Exactly the picture's size. With their filter bytes the RGBA rows take 600 * 2401 = 1440600
  // bytes, 600 more than a bitmap of four bytes per pixel; the RGB rows below take 600 * 1801 =
  // 1080600 and fit.
  tight.max_pixels = 600 * 600;
  tight.max_metadata_bytes = 64 << 10;
  EXPECT_FALSE(DecodeAndCompare(Build(rgba), tight));
  rgba.colour = 2;  // RGB rows fit in the bitmap itself
  EXPECT_TRUE(DecodeAndCompare(Build(rgba), tight));
}

}  // namespace
