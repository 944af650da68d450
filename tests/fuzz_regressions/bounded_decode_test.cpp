// Sources whose headers claim more pixels than the bound are refused before any large
// allocation, whatever the format; a source within the bound still decodes.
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
    {"bomb_1024.png", 1024 * 1024},
    {"huge_frame.jpg", 60000LL * 60000},
    {"huge_ifd.tif", 60000LL * 60000},
    {"huge_screen.gif", 65535LL * 65535},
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
                           for (char& c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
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

}  // namespace
