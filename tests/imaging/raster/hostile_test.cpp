// Truncated, corrupt and hostile sources of every format: a status, never a crash, and no
// allocation beyond the pixel bound (the sanitizer build checks the memory side).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fixtures.h"
#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "platform/byte_stream.h"

namespace {

using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;
using namespace vt4::test;

struct Sample {
  const char* what;
  Bytes bytes;
};

std::vector<Sample> Samples() {
  CBaseImage img;
  img.ReplaceBitmap(Pattern(40, 30, [](int x, int y) {
    return vt4::imaging::Argb((x * 7) & 255, x * 6, y * 8, (x * y) & 255);
  }));
  auto save = [&](const char16_t* f) {
    vt4::platform::CByteStream s;
    img.SaveStream(f, 80, false, &s);
    return Bytes(s.Data(), s.Data() + s.Size());
  };
  std::vector<uint8_t> idx(40 * 30);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint8_t>((i * 7) % 200);
  std::vector<uint8_t> pal(256 * 3);
  for (size_t i = 0; i < pal.size(); ++i) pal[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> rgba(40 * 30 * 4, 90);
  return {{"jpeg", save(u"jpg")},
          {"png", save(u"png")},
          {"bmp", save(u"bmp")},
          {"gif", Gif(40, 30, pal, idx, 3, true)},
          {"tiff", TiffRgba(40, 30, rgba)}};
}

// A cut inside the header is undecodable for every format; a cut inside the pixel data is too,
// except for JPEG, whose decoder fills the missing rows and delivers the picture at full size.
size_t FindMarker(const Bytes& b, uint8_t marker);

TEST(HostileInput, TruncatedFilesOfEveryFormat) {
  for (const Sample& s : Samples()) {
    // Half-way through the pixel data (a JPEG's begins after its scan header).
    const bool jpeg = std::string(s.what) == "jpeg";
    const size_t data = jpeg ? FindMarker(s.bytes, 0xDA) + 20 : 0;
    const size_t mid = (data + s.bytes.size()) / 2;
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{20}, mid, s.bytes.size() - 30}) {
      CBaseImage img;
      const ImageStatus st = img.LoadMemory(s.bytes.data(), cut);
      const bool header_cut = cut <= 20;
      if (header_cut || !jpeg) {
        EXPECT_EQ(st, ImageStatus::UnknownImageFormat) << s.what << " cut at " << cut;
        EXPECT_EQ(img.Bitmap(), nullptr);
      } else {
        EXPECT_EQ(st, ImageStatus::Ok) << s.what << " cut at " << cut;
        EXPECT_EQ(img.Width(), 40u);
        EXPECT_EQ(img.Height(), 30u);
      }
    }
  }
}

// Flipped bytes anywhere: whatever the decoder answers, it answers with a status.
TEST(HostileInput, CorruptBytesNeverCrash) {
  std::mt19937 rng(20261222);
  for (const Sample& s : Samples()) {
    for (int round = 0; round < 300; ++round) {
      Bytes b = s.bytes;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      CBaseImage img;
      img.SetMaxSourcePixels(1 << 20);
      const ImageStatus st = img.LoadMemory(b.data(), b.size());
      EXPECT_TRUE(st == ImageStatus::Ok || st == ImageStatus::UnknownImageFormat ||
                  st == ImageStatus::OutOfMemory)
          << s.what << " status " << static_cast<int>(st);
      if (st == ImageStatus::Ok) {
        ASSERT_NE(img.Bitmap(), nullptr);
        EXPECT_LE(static_cast<uint64_t>(img.Width()) * img.Height(), uint64_t{1} << 20);
      } else {
        EXPECT_EQ(img.Bitmap(), nullptr);
      }
    }
  }
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = v;
  p[1] = v >> 8;
  p[2] = v >> 16;
  p[3] = v >> 24;
}
void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = v;
  p[1] = v >> 8;
}
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = v >> 8;
  p[1] = v;
}

// PNG IHDR at 8: length(4) "IHDR"(4) width(4) height(4) ... crc over type and data.
void SetPngSize(Bytes& b, uint32_t w, uint32_t h) {
  PutBe32(&b[16], w);
  PutBe32(&b[20], h);
  PutBe32(&b[29], Crc32(&b[12], 17));
}

size_t FindMarker(const Bytes& b, uint8_t marker) {
  for (size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == marker) return i;
  return 0;
}

// Headers that promise huge pictures: refused with 3 before the pixels are allocated (the
// file itself is a few hundred bytes).
TEST(HostileInput, AbsurdHeaderSizesAreRefusedAsMemory) {
  std::vector<Sample> s = Samples();
  Bytes png = s[1].bytes, bmp = s[2].bytes, gif = s[3].bytes, jpeg = s[0].bytes;
  SetPngSize(png, 100000, 100000);
  PutLe32(&bmp[18], 1000000);
  PutLe32(&bmp[22], 1000000);
  PutLe16(&gif[6], 65535);
  PutLe16(&gif[8], 65535);
  const size_t sof = FindMarker(jpeg, 0xC0);
  ASSERT_NE(sof, 0u);
  PutBe16(&jpeg[sof + 5], 65000);
  PutBe16(&jpeg[sof + 7], 65000);
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"png", png}, {"bmp", bmp}, {"gif", gif}, {"jpeg", jpeg}}) {
    CBaseImage img;
    EXPECT_EQ(img.LoadMemory(bytes.data(), bytes.size()), ImageStatus::OutOfMemory) << what;
    EXPECT_EQ(img.Bitmap(), nullptr);
  }
}

// The MaxSourcePixels setting: a source just above it is refused with 3, one at it loads.
TEST(HostileInput, MaxSourcePixelsBoundsEveryFormat) {
  for (const Sample& s : Samples()) {
    CBaseImage img;
    img.SetMaxSourcePixels(40 * 30 - 1);
    EXPECT_EQ(img.LoadMemory(s.bytes.data(), s.bytes.size()), ImageStatus::OutOfMemory) << s.what;
    EXPECT_EQ(img.Bitmap(), nullptr);
    img.SetMaxSourcePixels(40 * 30);
    EXPECT_EQ(img.LoadMemory(s.bytes.data(), s.bytes.size()), ImageStatus::Ok) << s.what;
  }
}

TEST(HostileInput, PngWithBadCrcs) {
  const Bytes good = Samples()[1].bytes;
  Bytes bad_ihdr = good;
  bad_ihdr[29] ^= 0xFF;  // IHDR's CRC
  Bytes bad_idat = good;
  // The CRC of the first IDAT chunk.
  for (size_t i = 8; i + 8 < bad_idat.size();) {
    const uint32_t len = (uint32_t{bad_idat[i]} << 24) | (bad_idat[i + 1] << 16) |
                         (bad_idat[i + 2] << 8) | bad_idat[i + 3];
    if (std::memcmp(&bad_idat[i + 4], "IDAT", 4) == 0) {
      bad_idat[i + 8 + len] ^= 0x5A;
      break;
    }
    i += 12 + len;
  }
  for (const Bytes* b : {&bad_ihdr, &bad_idat}) {
    CBaseImage img;
    EXPECT_EQ(img.LoadMemory(b->data(), b->size()), ImageStatus::UnknownImageFormat);
  }
}

TEST(HostileInput, GifWithBadLzwCodes) {
  const Bytes good = Samples()[3].bytes;
  // After the header (13), the global palette (768), the control extension (8) and the image
  // descriptor (10) come the LZW minimum code size and the data sub-blocks.
  const size_t lzw = 13 + 768 + 8 + 10;
  ASSERT_EQ(good[lzw - 10], 0x2C);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"code size 12", [&](Bytes& b) { b[lzw] = 12; }},
      {"code size 0", [&](Bytes& b) { b[lzw] = 0; }},
      {"garbage codes",
       [&](Bytes& b) {
         for (size_t i = lzw + 2; i < lzw + 60; ++i) b[i] = 0xFF;
       }},
      {"data cut short", [&](Bytes& b) { b.resize(lzw + 5); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    CBaseImage img;
    EXPECT_EQ(img.LoadMemory(b.data(), b.size()), ImageStatus::UnknownImageFormat) << c.what;
  }
}

TEST(HostileInput, BmpHeadersAreCheckedStrictly) {
  const Bytes good = Samples()[2].bytes;  // 32-bit V4 with alpha
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"pixel offset past the end", [](Bytes& b) { PutLe32(&b[10], 0x7FFFFFF0); }},
      {"height beyond the data", [](Bytes& b) { PutLe32(&b[22], 31); }},
      {"width zero", [](Bytes& b) { PutLe32(&b[18], 0); }},
      {"negative width", [](Bytes& b) { PutLe32(&b[18], static_cast<uint32_t>(-40)); }},
      {"7 bits per pixel", [](Bytes& b) { PutLe16(&b[28], 7); }},
      {"RLE compression", [](Bytes& b) { PutLe32(&b[30], 1); }},
      {"header size 20", [](Bytes& b) { PutLe32(&b[14], 20); }},
      {"header size past the end", [](Bytes& b) { PutLe32(&b[14], 0x10000000); }},
      {"planes 2", [](Bytes& b) { PutLe16(&b[26], 2); }},
      {"no masks", [](Bytes& b) { std::memset(&b[54], 0, 12); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    CBaseImage img;
    EXPECT_EQ(img.LoadMemory(b.data(), b.size()), ImageStatus::UnknownImageFormat) << c.what;
  }
  // A palette that claims more entries than the file holds.
  Bytes pal = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0,
               0,   0,   1, 0, 0, 0, 1, 0, 8, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0,
               0,   0,   0, 0, 0, 0, 0, 1, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0};
  CBaseImage img;
  EXPECT_EQ(img.LoadMemory(pal.data(), pal.size()), ImageStatus::UnknownImageFormat);
  // Bit-field masks said to follow a 45-byte header in a file that ends before them (found by
  // the fuzzer: the masks were read past the end).
  Bytes masks = {'B', 'M', 0xB2, 0, 0x43, 0x4D, 0x4E, 0, 0, 0, 0x7A, 2, 0,    0,    0x2D, 0,
                 0,   0,   7,    0, 0,    0,    2,    0, 0, 0, 1,    0, 0x20, 0,    3,    0,
                 0,   0,   0x38, 0, 0,    0,    0,    0, 0, 0, 0,    0, 0,    0,    0,    0,
                 0,   0,   0,    0, 0,    0,    6,    0, 0, 0, 0,    0, 0x4F, 0x5F, 0x50};
  CBaseImage cut;
  EXPECT_EQ(cut.LoadMemory(masks.data(), masks.size()), ImageStatus::UnknownImageFormat);
}

TEST(HostileInput, JpegWithBrokenTables) {
  const Bytes good = Samples()[0].bytes;
  const size_t dht = FindMarker(good, 0xC4);
  const size_t dqt = FindMarker(good, 0xDB);
  ASSERT_NE(dht, 0u);
  ASSERT_NE(dqt, 0u);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"huffman counts overflow",
       [&](Bytes& b) {
         for (int i = 0; i < 16; ++i) b[dht + 5 + i] = 0xFF;
       }},
      {"huffman table length zero", [&](Bytes& b) { PutBe16(&b[dht + 2], 0); }},
      {"quant table id 9", [&](Bytes& b) { b[dqt + 4] = 0x09; }},
      {"no frame", [&](Bytes& b) { b[FindMarker(b, 0xC0) + 1] = 0xC8; }},
      {"zero width",
       [&](Bytes& b) {
         const size_t s = FindMarker(b, 0xC0);
         PutBe16(&b[s + 7], 0);
       }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    CBaseImage img;
    EXPECT_EQ(img.LoadMemory(b.data(), b.size()), ImageStatus::UnknownImageFormat) << c.what;
  }
}

TEST(HostileInput, TiffWithHugeDirectoryValues) {
  // A hand-made little-endian TIFF: 100000 x 100000, one strip that is not there.
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) {
    t.push_back(v & 255);
    t.push_back((v >> 8) & 255);
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back((v >> (8 * i)) & 255);
  };
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const Entry entries[] = {{256, 4, 1, 100000}, {257, 4, 1, 100000}, {258, 3, 1, 8},
                           {259, 3, 1, 1},      {262, 3, 1, 1},      {273, 4, 1, 200},
                           {277, 3, 1, 1},      {278, 4, 1, 100000}, {279, 4, 1, 0xFFFFFFF0u}};
  u16(std::size(entries));
  for (const Entry& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    u32(e.value);
  }
  u32(0);
  CBaseImage img;
  EXPECT_EQ(img.LoadMemory(t.data(), t.size()), ImageStatus::OutOfMemory);
  img.SetMaxSourcePixels(int64_t{100000} * 100000);
  const ImageStatus st = img.LoadMemory(t.data(), t.size());
  EXPECT_TRUE(st == ImageStatus::OutOfMemory || st == ImageStatus::UnknownImageFormat);
  EXPECT_EQ(img.Bitmap(), nullptr);
}

}  // namespace
