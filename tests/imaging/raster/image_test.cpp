// The image object: ids, canvas, the extension and format-name rules, alpha through PNG and
// JPEG, metadata carried only into JPEG with keep set, drawing with an alpha factor.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <set>

#include "fixtures.h"
#include "imaging/codecs/codec.h"
#include "imaging/image.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"
#include "platform/text.h"

namespace {

using vt4::imaging::CBaseImage;
using vt4::imaging::ImageStatus;
using vt4::platform::U16;
using namespace vt4::test;

// Drives CBaseImage through its calls and checks the statuses, sizes, pixels and bytes that come
// back. Most tests fill an image with CreateCanvas or ReplaceBitmap, send it through SaveFile or
// SaveStream, then identify the result with Sniff or load it into a second image and compare. The
// tests share no state: each builds its own images, and those that write files use their own
// TempFolder. Several deliberately reuse one image across refused and accepted calls, so their
// order matters. The helper here returns the status of CreateCanvas, so refusals can be checked as
// well as successes.
ImageStatus Canvas(CBaseImage& img, int w, int h, uint32_t colour) {
  return img.CreateCanvas(w, h, colour);
}

TEST(ImageObject, IdIsAFreshLowerCaseUuid) {
  // Holds the ids of all four images; insert reports false in second when an id repeats.
  std::set<std::u16string> seen;
  for (int i = 0; i < 4; ++i) {
    CBaseImage img;
    const std::string id = vt4::platform::ToUtf8(img.Id());
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      // The hyphens close groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, 18 and 23. That
      // leaves 12 digits to reach 36 characters.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(id[k], '-');
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k])) << id;
    }
    EXPECT_TRUE(seen.insert(img.Id()).second);
    // A new image has an id but no bitmap, so callers must test Bitmap() before drawing on it.
    EXPECT_EQ(img.Bitmap(), nullptr);
  }
}

TEST(ImageObject, CanvasHoldsTheColourAlphaIncluded) {
  CBaseImage img;
  // The colour channels must come back as given, not multiplied by the alpha of 0x80; a
  // premultiplied store would fail the exact comparison below.
  ASSERT_EQ(Canvas(img, 5, 3, 0x80112233u), ImageStatus::Ok);
  EXPECT_EQ(img.Width(), 5u);
  EXPECT_EQ(img.Height(), 3u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(img.Bitmap()->At(x, y), 0x80112233u);
  EXPECT_EQ(Canvas(img, 0, 3, 0), ImageStatus::InvalidParameter);
  EXPECT_EQ(Canvas(img, 3, -1, 0), ImageStatus::InvalidParameter);
  // Both sides are plausible alone, but the product is 10,000,000,000 pixels, more than 32 bits
  // can hold, so the bound has to be checked without wrapping.
  EXPECT_EQ(Canvas(img, 100000, 100000, 0), ImageStatus::InvalidParameter);
  // The 5 x 3 canvas made above is gone after the refused calls. A caller can't count on the old
  // picture surviving a failed CreateCanvas.
  EXPECT_EQ(img.Bitmap(), nullptr);
}

TEST(ImageObject, ReplaceBitmapRefreshesSizeAndKeepsProperties) {
  CBaseImage img;
  const Bytes jpeg = JpegWithExif(8, 8, {{0x010F, "Maker"}});
  ASSERT_EQ(img.LoadMemory(jpeg.data(), jpeg.size()), ImageStatus::Ok);
  // Without this check the last expectation would prove nothing, since the properties could have
  // been empty from the start.
  ASSERT_FALSE(img.Properties().empty());
  // Width and height must follow the new bitmap, 3 x 7 instead of the loaded 8 x 8, while the
  // properties read from the JPEG stay with the image.
  img.ReplaceBitmap(vt4::imaging::CBitmap::Create(3, 7));
  EXPECT_EQ(img.Width(), 3u);
  EXPECT_EQ(img.Height(), 7u);
  EXPECT_FALSE(img.Properties().empty());
}

// Saves by path: the extension, lower-cased, picks the encoder; anything else is 2.
TEST(ImageObject, SaveFileChoosesTheFormatByExtension) {
  TempFolder dir;
  CBaseImage img;
  ASSERT_EQ(Canvas(img, 4, 4, 0xFF336699u), ImageStatus::Ok);
  struct Case {
    const char* name;
    ImageStatus status;
    vt4::imaging::Format format;
  } cases[] = {
      {"a.jpg", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {"b.JPG", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {"c.jpeg", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {"d.JpEg", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {"e.png", ImageStatus::Ok, vt4::imaging::Format::Png},
      {"f.PNG", ImageStatus::Ok, vt4::imaging::Format::Png},
      {"g.bmp", ImageStatus::Ok, vt4::imaging::Format::Bmp},
      {"h.jpe", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"i.gif", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"j.tif", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"k.tiff", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"noextension", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"trailingdot.", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"x.png.gif", ImageStatus::InvalidParameter, vt4::imaging::Format::Unknown},
      {"y.gif.png", ImageStatus::Ok, vt4::imaging::Format::Png},
  };
  // One image serves all the cases, so a refused save must leave it usable: y.gif.png still
  // succeeds after seven refusals. That name and x.png.gif also show that the text after the last
  // dot decides.
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    EXPECT_EQ(img.SaveFile(U16(path), 90, false), c.status) << c.name;
    // The written bytes are sniffed, so a file with the right name but the wrong encoding fails.
    // For a refused name the read must give nothing.
    const Bytes b = ReadFileBytes(path);
    if (c.status == ImageStatus::Ok) {
      EXPECT_EQ(vt4::imaging::Sniff(b.data(), b.size()), c.format) << c.name;
    } else {
      EXPECT_TRUE(b.empty()) << c.name << ": nothing may be written";
    }
  }
  // A folder whose name has a dot does not lend its extension to the file.
  ASSERT_EQ(::mkdir((dir / "pics.jpg").c_str(), 0700), 0);
  // The folder exists, so this refusal comes from the name. The next save has a valid extension
  // and gets as far as the write, hence the different status.
  EXPECT_EQ(img.SaveFile(U16(dir / "pics.jpg/plain"), 90, false), ImageStatus::InvalidParameter);
  // A folder that does not exist: the write fails with a status, not a crash.
  EXPECT_EQ(img.SaveFile(U16(dir / "missing/a.png"), 90, false), ImageStatus::Win32Error);
}

TEST(ImageObject, SaveStreamChoosesTheFormatByName) {
  CBaseImage img;
  ASSERT_EQ(Canvas(img, 4, 4, 0xFF336699u), ImageStatus::Ok);
  struct Case {
    const char16_t* name;
    ImageStatus status;
    vt4::imaging::Format format;
  } cases[] = {
      {u"jpg", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {u"JPG", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {u"jpeg", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {u"JPEG", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {u"jPeG", ImageStatus::Ok, vt4::imaging::Format::Jpeg},
      {u"png", ImageStatus::Ok, vt4::imaging::Format::Png},
      {u"Png", ImageStatus::Ok, vt4::imaging::Format::Png},
      {u"bmp", ImageStatus::Ok, vt4::imaging::Format::Bmp},
      {u"gif", ImageStatus::InvalidParameter, {}},
      {u"GIF", ImageStatus::InvalidParameter, {}},
      {u"tif", ImageStatus::InvalidParameter, {}},
      {u".jpg", ImageStatus::InvalidParameter, {}},
      {u"", ImageStatus::InvalidParameter, {}},
  };
  // Names are given without a dot, so ".jpg" is refused just as an empty name is. The empty format
  // in the refused rows is not compared.
  for (const Case& c : cases) {
    // A fresh stream for each case makes a size of 0 mean that this refused call wrote nothing.
    vt4::platform::CByteStream out;
    EXPECT_EQ(img.SaveStream(c.name, 80, false, &out), c.status) << vt4::platform::ToUtf8(c.name);
    if (c.status == ImageStatus::Ok)
      EXPECT_EQ(vt4::imaging::Sniff(out.Data(), out.Size()), c.format);
    else
      EXPECT_EQ(out.Size(), 0u);
  }
}

TEST(ImageObject, SavingWithoutABitmapIsWrongState) {
  TempFolder dir;
  CBaseImage img;
  vt4::platform::CByteStream out;
  EXPECT_EQ(img.SaveFile(U16(dir / "a.jpg"), 90, true), ImageStatus::WrongState);
  // The extension is unsupported too, yet the status is WrongState: a missing bitmap is reported
  // ahead of a bad name.
  EXPECT_EQ(img.SaveFile(U16(dir / "a.gif"), 90, true), ImageStatus::WrongState);
  EXPECT_EQ(img.SaveStream(u"png", 90, false, &out), ImageStatus::WrongState);
  // A failed load leaves no bitmap either.
  const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(img.LoadMemory(junk.data(), junk.size()), ImageStatus::UnknownImageFormat);
  EXPECT_EQ(img.SaveStream(u"png", 90, false, &out), ImageStatus::WrongState);
}

TEST(ImageObject, LoadFailuresCarryTheirStatus) {
  TempFolder dir;
  CBaseImage img;
  EXPECT_EQ(img.LoadFile(U16(dir / "missing.jpg")), ImageStatus::FileNotFound);
  EXPECT_EQ(img.LoadFile(U16(dir.path())), ImageStatus::FileNotFound);  // a folder
  // An image extension doesn't help an empty or plain text file; the content decides. Both differ
  // from a missing file, which has its own status.
  WriteFileBytes(dir / "empty.png", {});
  EXPECT_EQ(img.LoadFile(U16(dir / "empty.png")), ImageStatus::UnknownImageFormat);
  WriteFileBytes(dir / "text.jpg", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(img.LoadFile(U16(dir / "text.jpg")), ImageStatus::UnknownImageFormat);
  // A null pointer with length 0 is accepted as input and answered with a status, like any other
  // unknown content.
  EXPECT_EQ(img.LoadMemory(nullptr, 0), ImageStatus::UnknownImageFormat);
  EXPECT_EQ(img.Bitmap(), nullptr);
  EXPECT_EQ(img.Width(), 0u);
}

// A transparent area survives a PNG round trip; a JPEG result has no alpha.
TEST(ImageObject, AlphaKeptThroughPngAndDroppedInJpeg) {
  TempFolder dir;
  CBaseImage img;
  ASSERT_EQ(Canvas(img, 6, 4, 0xFF2050A0u), ImageStatus::Ok);
  // Column 0 becomes fully clear and one pixel half transparent, so both a zero and a partial
  // alpha go through each encoder.
  for (int y = 0; y < 4; ++y) img.Bitmap()->Set(0, y, 0x00000000u);
  img.Bitmap()->Set(1, 1, 0x80FF0000u);
  ASSERT_EQ(img.SaveFile(U16(dir / "a.png"), 90, false), ImageStatus::Ok);
  ASSERT_EQ(img.SaveFile(U16(dir / "a.bmp"), 90, false), ImageStatus::Ok);
  ASSERT_EQ(img.SaveFile(U16(dir / "a.jpg"), 100, false), ImageStatus::Ok);
  // BMP is held to the same exact comparison as PNG, so its alpha must survive as well.
  for (const char* name : {"a.png", "a.bmp"}) {
    CBaseImage back;
    ASSERT_EQ(back.LoadFile(U16(dir / name)), ImageStatus::Ok) << name;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(back.Bitmap()->At(x, y), img.Bitmap()->At(x, y)) << name;
  }
  CBaseImage jpeg;
  ASSERT_EQ(jpeg.LoadFile(U16(dir / "a.jpg")), ImageStatus::Ok);
  EXPECT_EQ(jpeg.Width(), 6u);
  // Only alpha is compared here, because JPEG is lossy and the colours may shift even at quality
  // 100.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(vt4::imaging::A(jpeg.Bitmap()->At(x, y)), 255);
}

TEST(ImageObject, JpegQualityIsClampedAndOrdered) {
  CBaseImage img;
  // A busy picture is needed, since a flat one could compress to nearly the same size at different
  // qualities. Values are wrapped to a byte: at (63, 63) red is 2331 + 693 = 3024, which leaves
  // 208.
  img.ReplaceBitmap(Pattern(64, 64, [](int x, int y) {
    return vt4::imaging::Argb(255, (x * 37 + y * 11) & 255, (x * y) & 255, (x ^ y) * 4 & 255);
  }));
  size_t sizes[5];
  const int qualities[5] = {-20, 0, 50, 100, 500};
  for (int i = 0; i < 5; ++i) {
    vt4::platform::CByteStream out;
    ASSERT_EQ(img.SaveStream(u"jpg", qualities[i], false, &out), ImageStatus::Ok);
    sizes[i] = out.Size();
  }
  EXPECT_EQ(sizes[0], sizes[1]);  // below 0 counts as 0
  EXPECT_EQ(sizes[3], sizes[4]);  // above 100 counts as 100
  EXPECT_LT(sizes[1], sizes[2]);
  EXPECT_LT(sizes[2], sizes[3]);
}

// Every EXIF entry of the source goes into a JPEG result with keep set, in order; nothing
// otherwise, and never into PNG or BMP.
TEST(ImageObject, MetadataCarriedOnlyIntoJpegWithKeep) {
  TempFolder dir;
  const Bytes src = JpegWithExif(16, 8, {{0x010F, "Maker"}, {0x0110, "Model 7"}, {0x0131, "vt"}});
  CBaseImage img;
  ASSERT_EQ(img.LoadMemory(src.data(), src.size()), ImageStatus::Ok);
  std::vector<uint32_t> ids;
  for (const auto& p : img.Properties()) ids.push_back(p.id);
  // The loader may list further entries, so only the first three are compared, in the order they
  // were given.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 3),
            (std::vector<uint32_t>{0x010F, 0x0110, 0x0131}));
  // The stored value includes the closing zero: 7 characters plus 1 make 8. The explicit length is
  // needed because a string built from the literal alone would stop before that zero.
  EXPECT_EQ(std::string(img.Properties()[1].value.begin(), img.Properties()[1].value.end()),
            std::string("Model 7\0", 8));
  // Processing in between does not matter: the items belong to the image object.
  img.ReplaceBitmap(vt4::imaging::CBitmap::Create(5, 5));
  struct Case {
    const char* name;
    bool keep;
    bool carried;
  } cases[] = {{"k.jpg", true, true},
               {"n.jpg", false, false},
               {"k.png", true, false},
               {"k.bmp", true, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(img.SaveFile(U16(dir / c.name), 90, c.keep), ImageStatus::Ok);
    CBaseImage back;
    ASSERT_EQ(back.LoadFile(U16(dir / c.name)), ImageStatus::Ok);
    if (c.carried) {
      // This has to stop the test on a mismatch, because the loop below indexes both lists by the
      // same i.
      ASSERT_EQ(back.Properties().size(), img.Properties().size()) << c.name;
      for (size_t i = 0; i < img.Properties().size(); ++i) {
        EXPECT_EQ(back.Properties()[i].id, img.Properties()[i].id);
        EXPECT_EQ(back.Properties()[i].type, img.Properties()[i].type);
        EXPECT_EQ(back.Properties()[i].value, img.Properties()[i].value);
      }
    } else {
      EXPECT_TRUE(back.Properties().empty()) << c.name;
      EXPECT_TRUE(back.ExifBlock().empty()) << c.name;
    }
  }
  vt4::platform::CByteStream out;
  // The stream route must carry the metadata as well, with the format name in capitals.
  ASSERT_EQ(img.SaveStream(u"JPEG", 90, true, &out), ImageStatus::Ok);
  CBaseImage back;
  ASSERT_EQ(back.LoadMemory(out.Data(), out.Size()), ImageStatus::Ok);
  EXPECT_EQ(back.Properties().size(), img.Properties().size());
}

TEST(ImageObject, DrawAtFullAlphaAndScaledAlpha) {
  CBaseImage src, a, b;
  ASSERT_EQ(Canvas(src, 2, 2, 0xC8FF8000u), ImageStatus::Ok);  // alpha 200
  ASSERT_EQ(Canvas(a, 4, 4, 0xFF0000FFu), ImageStatus::Ok);
  ASSERT_EQ(Canvas(b, 4, 4, 0xFF0000FFu), ImageStatus::Ok);
  a.DrawAt(src, 1, 1, 255);
  b.DrawAt(src, 1, 1, 254);
  // 255: the source alpha as it is; 254: scaled by 254/255 (200 -> 199).
  const uint32_t expect255 = vt4::imaging::BlendOver(0xFF0000FFu, 0xC8FF8000u);
  // 200 * 254 / 255 is 199.2, kept as 199, which is 0xC7 in the alpha byte.
  const uint32_t expect254 = vt4::imaging::BlendOver(0xFF0000FFu, 0xC7FF8000u);
  // If both blends rounded to the same colour, the checks below couldn't tell the two alpha
  // factors apart.
  EXPECT_NE(expect255, expect254);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // The 2 x 2 source placed at (1, 1) covers columns and rows 1 to 2; the border around it
      // must keep the background.
      const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      EXPECT_EQ(a.Bitmap()->At(x, y), inside ? expect255 : 0xFF0000FFu);
      EXPECT_EQ(b.Bitmap()->At(x, y), inside ? expect254 : 0xFF0000FFu);
    }
  // Partly outside: clipped, nothing else touched.
  CBaseImage c;
  ASSERT_EQ(Canvas(c, 3, 3, 0), ImageStatus::Ok);
  // Source column 0 falls at x = -1 and source row 1 at y = 3, both outside the 3 x 3 canvas. Just
  // source pixel (1, 0) lands, at (0, 2).
  c.DrawAt(src, -1, 2, 255);
  // Over a fully clear pixel the source comes through unchanged, its own alpha included.
  EXPECT_EQ(c.Bitmap()->At(0, 2), 0xC8FF8000u);
  EXPECT_EQ(c.Bitmap()->At(1, 2), 0u);
  EXPECT_EQ(c.Bitmap()->At(0, 1), 0u);
}

TEST(ImageObject, DrawStretchedFillsTheRectangle) {
  CBaseImage src, dst;
  ASSERT_EQ(Canvas(src, 3, 3, 0xFF40C020u), ImageStatus::Ok);
  ASSERT_EQ(Canvas(dst, 10, 10, 0), ImageStatus::Ok);
  // The source is one flat colour, so resampling must give that same colour right up to the edges,
  // and the result can be compared exactly. The 6 x 4 rectangle starts at the top left corner.
  dst.DrawStretched(src, 6, 4, 255, 7);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(dst.Bitmap()->At(x, y), (x < 6 && y < 4) ? 0xFF40C020u : 0u);
  dst.DrawStretched(dst, 10, 10, 128, 5);  // onto itself: reads a copy
  EXPECT_EQ(dst.Bitmap()->At(9, 9), 0u);
}

TEST(ImageObject, FindEncoderComparesExactly) {
  std::u16string id;
  // The result is the encoder's index, or -1 when none matches. The id output may be left out, as
  // the calls below do.
  EXPECT_EQ(CBaseImage::FindEncoder(u"image/bmp", &id), 0);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(CBaseImage::FindEncoder(u"image/jpeg"), 1);
  EXPECT_EQ(CBaseImage::FindEncoder(u"image/png"), 2);
  // Unlike the names given to SaveStream, these are matched with case and spaces counted, so a
  // capital or a trailing space is enough to miss.
  for (const char16_t* m : {u"image/JPEG", u"image/gif", u"image/jpg", u"image/png ", u""})
    EXPECT_EQ(CBaseImage::FindEncoder(m), -1) << vt4::platform::ToUtf8(m);
}

TEST(ImageObject, SizeHintReducesJpegDecodingButKeepsTheSourceSize) {
  CBaseImage img;
  img.ReplaceBitmap(Pattern(
      800, 600, [](int x, int y) { return vt4::imaging::Argb(255, x & 255, y & 255, 90); }));
  vt4::platform::CByteStream jpeg;
  ASSERT_EQ(img.SaveStream(u"jpg", 90, false, &jpeg), ImageStatus::Ok);
  // A hint is a minimum for each side, and 0 leaves that side free. The decoder takes the smallest
  // of full, half, quarter or eighth size that meets both. For 101 wide, an eighth gives 100 and
  // is too small, so a quarter gives 200 x 150. For 150 x 200, a quarter is only 150 high, so half
  // is used. A hint of 2000 doesn't enlarge the picture.
  struct Case {
    int min_w, min_h;
    uint32_t w, h;
  } cases[] = {{0, 0, 800, 600},   {100, 0, 100, 75},    {101, 0, 200, 150},
               {0, 300, 400, 300}, {150, 200, 400, 300}, {2000, 0, 800, 600}};
  for (const Case& c : cases) {
    CBaseImage back;
    ASSERT_EQ(back.LoadMemory(jpeg.Data(), jpeg.Size(), {c.min_w, c.min_h}), ImageStatus::Ok);
    EXPECT_EQ(back.Width(), c.w) << c.min_w << "x" << c.min_h;
    EXPECT_EQ(back.Height(), c.h);
    // Code that needs the original dimensions must use the source size, since Width and Height
    // describe the reduced bitmap.
    EXPECT_EQ(back.SourceWidth(), 800u);
    EXPECT_EQ(back.SourceHeight(), 600u);
  }
  // Formats that cannot decode reduced ignore the hint.
  vt4::platform::CByteStream png;
  ASSERT_EQ(img.SaveStream(u"png", 90, false, &png), ImageStatus::Ok);
  CBaseImage back;
  ASSERT_EQ(back.LoadMemory(png.Data(), png.Size(), {100, 0}), ImageStatus::Ok);
  EXPECT_EQ(back.Width(), 800u);
}

}  // namespace
