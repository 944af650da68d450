// Sources whose headers claim more pixels than the bound are refused before any large
// allocation, whatever the format; a source within the bound still decodes. Decoding work is
// bounded too: a GIF frame far larger than its screen is held to the same bound, and a
// progressive JPEG to a count of scans; PNG text chunks, which may each inflate to 16 MB, are
// skipped unread.
#include <gtest/gtest.h>

#include "imaging/image.h"
#include "tests/fuzz_regressions/fixture.h"

using Vt4Image::CBaseImage;
using Vt4Image::ImageStatus;

namespace {

struct Claim {
  const char* file;
  int64_t pixels;  // what the header claims
};

// A 1024 x 1024 PNG of zeros in 4 KB, and headers claiming 60000 x 60000 (JPEG, TIFF),
// 65535 x 65535 (GIF screen) and 100000 x 100000 (BMP) over a few bytes of data.
const Claim kClaims[] = {
    {"bomb_1024.png", 1024 * 1024},         {"huge_frame.jpg", 60000LL * 60000},
    {"huge_ifd.tif", 60000LL * 60000},      {"huge_screen.gif", 65535LL * 65535},
    {"huge_header.bmp", 100000LL * 100000},
};

class BoundedDecode : public ::testing::TestWithParam<Claim> {};

TEST_P(BoundedDecode, RefusedOverTheBound) {
  const std::string bytes = ReadFixture(GetParam().file);
  ASSERT_FALSE(bytes.empty());
  for (int64_t bound : {int64_t(1) << 16, GetParam().pixels - 1}) {
    CBaseImage image;
    image.SetMaxSourcePixels(bound);
    EXPECT_EQ(image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::OutOfMemory) << bound;
    EXPECT_EQ(image.Bitmap(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BoundedDecode, ::testing::ValuesIn(kClaims),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(BoundedDecode, BombWithinTheBoundDecodes) {
  const std::string bytes = ReadFixture("bomb_1024.png");
  CBaseImage image;
  image.SetMaxSourcePixels(1024 * 1024);
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
  ASSERT_NE(image.Bitmap(), nullptr);
  EXPECT_EQ(image.Width(), 1024u);
  EXPECT_EQ(image.Height(), 1024u);
}

// A 1 x 1 screen with a 2000 x 1000 frame of zeros in 2.5 KB: every frame pixel is decoded,
// so before the frame was checked the decoder worked through 2 million pixels (and 655
// million for a 244 KB file) for a one-pixel image, whatever the bound.
struct FrameCase {
  int64_t bound;
  ImageStatus status;
};

class GifFrameOverScreen : public ::testing::TestWithParam<FrameCase> {};

TEST_P(GifFrameOverScreen, FrameHeldToTheBound) {
  const std::string bytes = ReadFixture("gif_frame_over_screen.gif");
  ASSERT_FALSE(bytes.empty());
  CBaseImage image;
  image.SetMaxSourcePixels(GetParam().bound);
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), GetParam().status);
  if (GetParam().status == ImageStatus::Ok) {
    // Within the bound the frame is drawn onto the screen and clipped to it.
    ASSERT_NE(image.Bitmap(), nullptr);
    EXPECT_EQ(image.Width(), 1u);
    EXPECT_EQ(image.Height(), 1u);
  } else {
    EXPECT_EQ(image.Bitmap(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, GifFrameOverScreen,
                         ::testing::Values(FrameCase{1 << 16, ImageStatus::OutOfMemory},
                                           FrameCase{2000 * 1000 - 1, ImageStatus::OutOfMemory},
                                           FrameCase{2000 * 1000, ImageStatus::Ok},
                                           FrameCase{100000000, ImageStatus::Ok}));

// A progressive 512 x 512 JPEG whose 300 scans carry no data (11 bytes each): every scan is a
// pass over all blocks, so before scans were counted 20,000 of them in 220 KB cost a second
// at this size and minutes at the full pixel bound. The first |scans| scans of the fixture,
// then the end marker.
struct ScanCase {
  int scans;
  ImageStatus status;
};

class ProgressiveScans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ProgressiveScans, CountOfScansBounded) {
  constexpr int kFixtureScans = 300;
  constexpr size_t kScanBytes = 11;  // SOS segment and one data byte
  const std::string all = ReadFixture("jpeg_300_empty_scans.jpg");
  ASSERT_GT(all.size(), kFixtureScans * kScanBytes + 2);
  const size_t head = all.size() - kFixtureScans * kScanBytes - 2;
  const std::string bytes =
      all.substr(0, head + size_t(GetParam().scans) * kScanBytes) + "\xFF\xD9";
  CBaseImage image;
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), GetParam().status);
  if (GetParam().status == ImageStatus::Ok) {
    EXPECT_EQ(image.Width(), 512u);
    EXPECT_EQ(image.Height(), 512u);
  } else {
    EXPECT_EQ(image.Bitmap(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Scans, ProgressiveScans,
                         ::testing::Values(ScanCase{1, ImageStatus::Ok},
                                           ScanCase{10, ImageStatus::Ok},
                                           ScanCase{256, ImageStatus::Ok},
                                           ScanCase{257, ImageStatus::UnknownImageFormat},
                                           ScanCase{300, ImageStatus::UnknownImageFormat}));

// A 4 x 4 PNG with a zTXt chunk inflating to 15 MB (15 KB on disk) and a tEXt chunk. Before
// text chunks were skipped, 50 such chunks in 766 KB cost five seconds of inflating for 16
// pixels. The image with the zTXt chunk repeated |copies| times decodes whole.
class PngTextChunks : public ::testing::TestWithParam<int> {};

TEST_P(PngTextChunks, SkippedAndImageIntact) {
  const std::string one = ReadFixture("png_ztxt_15mb.png");
  ASSERT_GT(one.size(), 33u + 12u);
  const size_t at = 33;  // signature and IHDR
  const uint32_t length = uint32_t(uint8_t(one[at])) << 24 | uint32_t(uint8_t(one[at + 1])) << 16 |
                          uint32_t(uint8_t(one[at + 2])) << 8 | uint32_t(uint8_t(one[at + 3]));
  ASSERT_EQ(one.compare(at + 4, 4, "zTXt"), 0);
  const std::string text_chunk = one.substr(at, 12 + size_t(length));
  std::string bytes = one.substr(0, at);
  for (int i = 0; i < GetParam(); ++i) bytes += text_chunk;
  bytes += one.substr(at + text_chunk.size());

  CBaseImage image;
  ASSERT_EQ(image.LoadMemory(bytes.data(), bytes.size()), ImageStatus::Ok);
  ASSERT_NE(image.Bitmap(), nullptr);
  ASSERT_EQ(image.Width(), 4u);
  ASSERT_EQ(image.Height(), 4u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(image.Bitmap()->Row(y)[x], 0xFF102030u) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Copies, PngTextChunks, ::testing::Values(0, 1, 50));

}  // namespace
