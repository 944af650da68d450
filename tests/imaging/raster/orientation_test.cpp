// Turning sources upright by their EXIF orientation: each of the eight stored layouts gives the
// same upright picture, the tag is reset, and values outside 1..8 leave the picture alone.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "tests/imaging/raster/exif_fixture.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/orientation.h"
#include "imaging/image.h"
#include "platform/byte_stream.h"

namespace {

using vt4::imaging::Argb;
using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;
using namespace vt4::test;

constexpr int kW = 7, kH = 4;  // the upright picture; every pixel distinct
Pixel Upright(int x, int y) { return Argb(255, x * 30, y * 60, 7 * x + y); }

enum Side { Top, Bottom, Left, Right };
// The EXIF definition of each orientation: which visual side the stored row 0 and column 0 are.
struct Layout {
  Side row0, col0;
};
constexpr Layout kLayouts[9] = {
    {},          {Top, Left},  {Top, Right},    {Bottom, Right}, {Bottom, Left},
    {Left, Top}, {Right, Top}, {Right, Bottom}, {Left, Bottom}};

// The picture as a camera holding it in |orientation| stores it.
std::unique_ptr<vt4::imaging::CBitmap> Stored(int orientation) {
  const Layout l = kLayouts[orientation];
  const bool rows_are_columns = l.row0 == Left || l.row0 == Right;
  return Pattern(rows_are_columns ? kH : kW, rows_are_columns ? kW : kH, [&](int sx, int sy) {
    int vx, vy;
    if (!rows_are_columns) {
      vy = l.row0 == Top ? sy : kH - 1 - sy;
      vx = l.col0 == Left ? sx : kW - 1 - sx;
    } else {
      vx = l.row0 == Left ? sy : kW - 1 - sy;
      vy = l.col0 == Top ? sx : kH - 1 - sx;
    }
    return Upright(vx, vy);
  });
}

TEST(AutoOrient, EveryTagGivesTheSameUprightPicture) {
  for (bool big : {false, true}) {
    for (int tag = 1; tag <= 8; ++tag) {
      SCOPED_TRACE(testing::Message() << "orientation " << tag << (big ? " MM" : " II"));
      const Bytes png = PngWithExif(*Stored(tag), OrientationTiff(static_cast<uint16_t>(tag), big));
      CBaseImage img;
      img.SetAutoOrient(true);
      ASSERT_EQ(img.LoadMemory(png.data(), png.size()), ImageStatus::Ok);
      ASSERT_EQ(img.Width(), uint32_t{kW});
      ASSERT_EQ(img.Height(), uint32_t{kH});
      EXPECT_EQ(img.SourceWidth(), uint32_t{kW});
      EXPECT_FALSE(img.Reduced());
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          ASSERT_EQ(img.Bitmap()->At(x, y), Upright(x, y)) << x << "," << y;
      // The tag now says upright; the other entries are kept.
      EXPECT_EQ(vt4::imaging::ExifOrientation(img.ExifBlock()), 1);
      bool description = false;
      for (const auto& p : img.Properties()) description |= p.id == 0x010E;
      EXPECT_TRUE(description);
    }
  }
}

TEST(AutoOrient, OffByDefaultAndOtherValuesLeaveThePictureAlone) {
  struct Case {
    uint16_t tag;
    bool on;
  } cases[] = {{6, false}, {0, true}, {9, true}, {65535, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const Bytes png = PngWithExif(*Stored(6), OrientationTiff(c.tag, false));
    CBaseImage img;
    img.SetAutoOrient(c.on);
    ASSERT_EQ(img.LoadMemory(png.data(), png.size()), ImageStatus::Ok);
    EXPECT_EQ(img.Width(), uint32_t{kH});  // as stored
    EXPECT_EQ(img.Height(), uint32_t{kW});
    // The tag stays as it was.
    const Bytes tiff = OrientationTiff(c.tag, false);
    ASSERT_EQ(img.ExifBlock().size(), tiff.size() + 6);
    EXPECT_EQ(std::memcmp(img.ExifBlock().data() + 6, tiff.data(), tiff.size()), 0);
  }
}

TEST(AutoOrient, NoExifNoChange) {
  CBaseImage img;
  img.SetAutoOrient(true);
  vt4::platform::CByteStream out;
  auto b = Stored(6);
  ASSERT_EQ(vt4::imaging::EncodePng(*b, &out), ImageStatus::Ok);
  ASSERT_EQ(img.LoadMemory(out.Data(), out.Size()), ImageStatus::Ok);
  EXPECT_EQ(img.Width(), uint32_t{kH});
}

}  // namespace
