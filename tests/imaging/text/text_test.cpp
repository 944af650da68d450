// The "text" command: decoding, fonts, sizes, layout, hints and compositing, checked by pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/raster/raster.h"
#include "imaging/text/coverage.h"
#include "imaging/text/font_catalog.h"
#include "imaging/text/text_draw.h"
#include "platform/text.h"

namespace vt4::test {

using imaging::CBaseImage;
using imaging::CFont;
using imaging::CFontCatalog;
using imaging::CompositeCoverage;
using imaging::COperation;
using imaging::CoverageMask;
using imaging::CreateFallbackFont;
using imaging::CreateFont;
using imaging::CRunContext;
using imaging::DrawText;
using imaging::ImageStatus;
using imaging::kStyleBold;
using imaging::kStyleItalic;
using imaging::PointsToPixels;
using imaging::TextDescription;
using imaging::TextOperations;

namespace {

using imaging::CBitmap;
using imaging::Pixel;
using platform::U16;

constexpr Pixel kWhite = 0xFFFFFFFFu;
constexpr Pixel kBlack = 0xFF000000u;

// A canvas that cannot be created fails the test but is still returned, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::unique_ptr<CBaseImage> Canvas(int w, int h, Pixel colour) {
  auto image = std::make_unique<CBaseImage>();
  EXPECT_EQ(image->CreateCanvas(w, h, colour), ImageStatus::Ok);
  return image;
}

// Runs a command by way of the parser and the operation table, so parameter decoding and clamping
// are tested together with the drawing. The status is returned unjudged; the caller has to check
// it.
ImageStatus RunText(CBaseImage& image, const std::string& command, CRunContext context = {}) {
  language::CParamSet params = language::ParseCommandText(U16(command));
  std::span<const COperation> table = TextOperations();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, u"text");
  return table[0].run(image, params, context);
}

// The image after one text command on a fresh canvas.
std::unique_ptr<CBaseImage> Drawn(const std::string& command, int w = 240, int h = 80,
                                  Pixel background = kWhite) {
  auto image = Canvas(w, h, background);
  EXPECT_EQ(RunText(*image, command), ImageStatus::Ok) << command;
  return image;
}

// Exact comparison, alpha included. The sizes are compared first so that std::equal does not read
// past the end of a smaller bitmap.
bool SamePixels(const CBaseImage& a, const CBaseImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  return std::equal(a.Bitmap()->Data(), a.Bitmap()->Data() + a.Bitmap()->PixelCount(),
                    b.Bitmap()->Data());
}

// Starts inverted, so the first pixel found sets all four sides. Edges are inclusive: a single
// pixel at x = 7 gives x0 = x1 = 7 and a width of 1. An empty box has x1 = -1, which satisfies any
// upper limit, so a test that needs ink has to ask for it separately.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
  bool Empty() const { return x1 < x0; }
  int Width() const { return Empty() ? 0 : x1 - x0 + 1; }
  int Height() const { return Empty() ? 0 : y1 - y0 + 1; }
};

// Where the image differs from |background|.
Box Ink(const CBaseImage& image, Pixel background = kWhite) {
  // Any difference counts, so the faintest anti-aliased edge pixel widens the box. Tolerances in
  // the tests below allow for that.
  Box b;
  const CBitmap& bmp = *image.Bitmap();
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x)
      if (bmp.At(x, y) != background) {
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

// The distinct pixel values in ascending order. The tests rely on the order, both for
// binary_search and for comparing with the list {kBlack, kWhite}.
std::vector<Pixel> Colours(const CBaseImage& image) {
  std::vector<Pixel> c(image.Bitmap()->Data(),
                       image.Bitmap()->Data() + image.Bitmap()->PixelCount());
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  return c;
}

// ---- compositing the coverage mask -------------------------------------------------------

TEST(CoverageComposite, NonPremultipliedSourceOverIsExact) {
  // Expected values follow straight-alpha source-over. Alpha 80 red on white leaves green and blue
  // at 255 - 80 = 175 = 0xAF. For 0x80 red over 0x80 blue the alpha is 128 + 128 * 127 / 255,
  // about 192 = 0xC0; red is 255 * 128 / 192 = 170 = 0xAA and blue 255 * 64 / 192 = 85 = 0x55.
  struct Case {
    const char* what;
    Pixel dst;
    uint32_t colour;
    uint32_t coverage;  // 0x00RRGGBB
    // Asks for red, green and blue to be covered separately. That is expected only on an opaque
    // pixel; on a transparent one the mean is used, so 0xFF0000 gives (255 + 0 + 0) / 3 = 85 =
    // 0x55 as alpha.
    bool per_channel;
    Pixel want;
  } cases[] = {
      {"full coverage, opaque colour", kWhite, 0xFF102030, 0xFFFFFF, false, 0xFF102030},
      {"no coverage leaves the pixel", 0x80123456, 0xFF102030, 0x000000, false, 0x80123456},
      {"alpha 80 red on white", kWhite, 0x50FF0000, 0xFFFFFF, false, 0xFFFFAFAF},
      {"alpha 80 red on transparent keeps straight colour", 0x00000000, 0x50FF0000, 0xFFFFFF, false,
       0x50FF0000},
      {"half coverage black on white", kWhite, kBlack, 0x808080, false, 0xFF7F7F7F},
      {"half coverage on transparent", 0x00000000, 0xFF0000FF, 0x808080, false, 0x800000FF},
      {"semi-transparent onto semi-transparent", 0x800000FF, 0x80FF0000, 0xFFFFFF, false,
       0xC0AA0055},
      {"sub-pixel coverage per channel on opaque", kWhite, kBlack, 0xFF0000, true, 0xFF00FFFF},
      {"sub-pixel falls back to the mean off opaque", 0x00000000, kBlack, 0xFF0000, true,
       0x55000000},
      {"equal channels ignore per-channel", kWhite, kBlack, 0xFFFFFF, true, kBlack},
  };
  for (const Case& c : cases) {
    auto bmp = CBitmap::Create(1, 1);
    bmp->Set(0, 0, c.dst);
    const uint32_t word = c.coverage;
    // The mask holds a pointer to the word, so the word has to outlive the compositing call.
    CoverageMask mask{&word, 1, 1, 1, 0, 0};
    CompositeCoverage(*bmp, mask, c.colour, c.per_channel);
    EXPECT_EQ(bmp->At(0, 0), c.want) << c.what << std::hex << " got 0x" << bmp->At(0, 0);
  }
}

TEST(CoverageComposite, MaskOutsideTheBitmapIsCut) {
  auto bmp = CBitmap::Create(4, 4);
  std::vector<uint32_t> words(6 * 6, 0xFFFFFF);
  // The 6 x 6 mask placed at (-3, 2) covers x from -3 to 2 and y from 2 to 7. On the 4 x 4 bitmap
  // that leaves x 0 to 2 and y 2 to 3; the other pixels must keep their initial 0.
  CoverageMask mask{words.data(), 6, 6, 6, -3, 2};
  CompositeCoverage(*bmp, mask, kBlack, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(bmp->At(x, y), y >= 2 && x < 3 ? kBlack : 0u) << x << "," << y;
}

// ---- decoding of text and font -----------------------------------------------------------

TEST(TextDecoding, PercentUtf8AndCodePageAndPlus) {
  const std::u16string hangul = U16("\xED\x95\x9C\xEA\xB8\x80");  // 한글
  TextDescription d;
  d.font_size = 20;
  auto direct = Canvas(240, 80, kWhite);
  // The last argument is the hint. It is 5 because a command without a hint renders like hint 5,
  // and the images are compared pixel by pixel.
  DrawText(*direct, d, hangul, {}, kBlack, 5);
  ASSERT_FALSE(Ink(*direct).Empty());
  EXPECT_TRUE(SamePixels(
      *direct, *Drawn("cmd=text&fontsize=20&color=#000000&utf8=true&text=%ED%95%9C%EA%B8%80")));

  // Without utf8 the bytes are characters of the ANSI code page.
  const uint32_t saved = platform::AnsiCodePage();
  platform::SetAnsiCodePageForTesting(1252);
  std::u16string latin;
  // In code page 1252 the six bytes are six separate Latin characters, where UTF-8 reads them as
  // two syllables.
  ASSERT_TRUE(platform::FromCodePage("\xED\x95\x9C\xEA\xB8\x80", 1252, &latin));
  auto as_ansi = Drawn("cmd=text&fontsize=20&color=#000000&text=%ED%95%9C%EA%B8%80");
  platform::SetAnsiCodePageForTesting(saved);
  auto latin_direct = Canvas(240, 80, kWhite);
  DrawText(*latin_direct, d, latin, {}, kBlack, 5);
  EXPECT_TRUE(SamePixels(*as_ansi, *latin_direct));
  // Shows that the two decodings really look different, so the equalities above could not pass by
  // accident.
  EXPECT_FALSE(SamePixels(*as_ansi, *direct));

  // "+" is a space.
  auto spaced = Canvas(240, 80, kWhite);
  DrawText(*spaced, d, u"a b", {}, kBlack, 5);
  EXPECT_TRUE(SamePixels(*spaced, *Drawn("cmd=text&fontsize=20&color=#000000&text=a+b")));
  EXPECT_FALSE(SamePixels(*spaced, *Drawn("cmd=text&fontsize=20&color=#000000&text=ab")));
}

// Identical pixels stand for an identical face. The text starts with "&" so that it can follow any
// choice of font. The Serif and Mono checks need those families installed: a missing one would be
// drawn in Arial and compare equal.
TEST(TextFonts, UnknownOrEmptyFamilyDrawsInArial) {
  const std::string text = "&fontsize=20&color=#000000&text=Fallback+Ag";
  auto arial = Drawn("cmd=text&font=Arial" + text);
  EXPECT_FALSE(Ink(*arial).Empty());
  EXPECT_TRUE(SamePixels(*arial, *Drawn("cmd=text&font=NoSuchFamily4711" + text)));
  EXPECT_TRUE(SamePixels(*arial, *Drawn("cmd=text" + text)));
  // "Arial" is Liberation Sans here; another installed family really changes the face.
  EXPECT_TRUE(SamePixels(*arial, *Drawn("cmd=text&font=Liberation+Sans" + text)));
  EXPECT_FALSE(SamePixels(*arial, *Drawn("cmd=text&font=Liberation+Serif" + text)));
  EXPECT_FALSE(SamePixels(*arial, *Drawn("cmd=text&font=DejaVu+Sans+Mono" + text)));
}

// Depends on the fonts of the machine: the Liberation, Nanum and Noto CJK families must be
// installed and visible to fontconfig.
TEST(TextFonts, CatalogueKnowsInstalledFamiliesAndAliases) {
  const CFontCatalog& fonts = CFontCatalog::Get();
  struct {
    const char* name;
    bool known;
  } cases[] = {
      {"Arial", true},  // an alias fontconfig binds to Liberation Sans
      {"Liberation Sans", true},
      {"liberation  SANS", true},  // case and blanks do not matter
      {"NanumGothic", true},
      {"\xEB\x82\x98\xEB\x88\x94\xEA\xB3\xA0\xEB\x94\x95", true},  // its Korean name
      {"Noto Sans CJK KR", true},
      {"NoSuchFamily4711", false},
      {"", false},
      {"Arial,NoSuch", false},  // one name, not a list
  };
  for (const auto& c : cases) EXPECT_EQ(fonts.HasFamily(c.name), c.known) << c.name;
  EXPECT_FALSE(fonts.SansSerifFamily().empty());
  EXPECT_TRUE(fonts.HasFamily(fonts.SansSerifFamily()));
}

TEST(TextFonts, FallbackFontAlwaysLoads) {
  // Both style bits are requested at once, and the font must load with them and still report the
  // family as "Arial".
  CFont font = CreateFallbackFont(16, kStyleBold | kStyleItalic);
  ASSERT_TRUE(font);
  EXPECT_EQ(font.family, "Arial");
  EXPECT_FALSE(CreateFont("Arial", 0, 0));  // no face at size 0
}

TEST(TextFonts, SizesInPointsAt96Dpi) {
  // At 96 dpi a point is 96 / 72 pixels, so 12 points make 12 * 96 / 72 = 16.
  EXPECT_FLOAT_EQ(PointsToPixels(12), 16.0f);
  // Size 1 is raised to 2 points.
  EXPECT_TRUE(SamePixels(*Drawn("cmd=text&fontsize=1&color=#000000&text=HHHH"),
                         *Drawn("cmd=text&fontsize=2&color=#000000&text=HHHH")));
  // Sizes 2 and 3 must differ; otherwise the equality above could merely mean that tiny text all
  // looks alike.
  EXPECT_FALSE(SamePixels(*Drawn("cmd=text&fontsize=2&color=#000000&text=HHHH"),
                          *Drawn("cmd=text&fontsize=3&color=#000000&text=HHHH")));
  // 12 points = a 16-pixel em: the capital H of Liberation Sans stands 1409/2048 em high.
  struct {
    const char* size;
    double em;
  } sizes[] = {{"12", 16}, {"24", 32}, {"75", 100}};
  for (const auto& s : sizes) {
    Box h = Ink(
        *Drawn(std::string("cmd=text&hint=3&color=#000000&text=H&fontsize=") + s.size, 240, 160));
    // The expected heights are about 11, 22 and 68.8 pixels. One pixel of tolerance covers a
    // partly inked row at the edge of the letter.
    EXPECT_NEAR(h.Height(), 1409.0 / 2048 * s.em, 1.0) << s.size << " points";
  }
  // Above 1000 points is 1000.
  EXPECT_TRUE(SamePixels(*Drawn("cmd=text&fontsize=5000&color=#000000&text=W", 300, 300),
                         *Drawn("cmd=text&fontsize=1000&color=#000000&text=W", 300, 300)));
}

TEST(TextFonts, StyleBits) {
  const std::string base = "cmd=text&fontsize=20&color=#000000&text=STYLE+BITS&fontstyle=";
  auto regular = Drawn(base + "0");
  std::vector<std::unique_ptr<CBaseImage>> styled;
  // The images are stored in this order, so styled[2] below is bit 4, the underline, and styled[3]
  // is bit 8, the strikeout.
  for (const char* bits : {"1", "2", "4", "8"}) {
    styled.push_back(Drawn(base + bits));
    EXPECT_FALSE(SamePixels(*regular, *styled.back())) << "style " << bits;
  }
  // Underline adds ink below the baseline; strikeout keeps within the letters' height.
  EXPECT_GT(Ink(*styled[2]).y1, Ink(*regular).y1);
  EXPECT_LE(Ink(*styled[3]).y1, Ink(*regular).y1 + 1);
  // Out-of-range styles are clamped, not masked: 99 has the low four bits 0011, so masking would
  // give style 3, yet it must look like 15. In the same way -3 becomes 0.
  EXPECT_TRUE(SamePixels(*Drawn(base + "15"), *Drawn(base + "99")));
  EXPECT_TRUE(SamePixels(*regular, *Drawn(base + "-3")));
}

// ---- layout --------------------------------------------------------------------------------

TEST(TextLayout, WrapsAtTheWidthOrRunsPast) {
  const std::string text =
      "&fontsize=12&color=#000000&text=the+quick+brown+fox+jumps+over+the+lazy+dog";
  Box one_line = Ink(*Drawn("cmd=text" + text, 400, 120));
  // The single line must be clearly wider than the 100-pixel rectangle used next, or there would
  // be nothing to wrap or cut.
  ASSERT_GT(one_line.x1, 150);
  Box wrapped = Ink(*Drawn("cmd=text&width=100&wrap=true" + text, 400, 120));
  EXPECT_LT(wrapped.x1, 100);
  EXPECT_GT(wrapped.Height(), 3 * one_line.Height());
  // Not wrapped: one line, cut off at the rectangle's side.
  Box cut = Ink(*Drawn("cmd=text&width=100" + text, 400, 120));
  EXPECT_EQ(cut.Height(), one_line.Height());
  EXPECT_LT(cut.x1, 100);
  // Ink has to reach the last few columns before 100, which shows that the line was cut at the
  // side and did not simply end early.
  EXPECT_GE(cut.x1, 95);
  // Zero width means unbounded: wrap has nothing to wrap at.
  EXPECT_TRUE(SamePixels(*Drawn("cmd=text&wrap=true" + text, 400, 120),
                         *Drawn("cmd=text" + text, 400, 120)));
}

TEST(TextLayout, ClipsToTheRectangleAndPlacesIt) {
  const std::string text = "&fontsize=24&color=#000000&text=Clip";
  // The rectangle covers rows 10 to 21. At 24 points the em is 32 pixels, so the letters do not
  // fit into 12 rows and have to be clipped.
  Box clipped = Ink(*Drawn("cmd=text&x=10&y=10&height=12" + text, 200, 80));
  EXPECT_GE(clipped.y0, 10);
  EXPECT_LT(clipped.y1, 22);
  Box placed = Ink(*Drawn("cmd=text&x=30&y=20" + text, 200, 80));
  Box origin = Ink(*Drawn("cmd=text" + text, 200, 80));
  // Comparing two boxes cancels the blank space that the font leaves before and above the first
  // letter, so the shift is exact.
  EXPECT_EQ(placed.x0 - origin.x0, 30);
  EXPECT_EQ(placed.y0 - origin.y0, 20);
  // Negative positions are 0; positions beyond the limit are the limit (outside: nothing).
  EXPECT_TRUE(SamePixels(*Drawn("cmd=text&x=-40&y=-3" + text, 200, 80),
                         *Drawn("cmd=text" + text, 200, 80)));
  EXPECT_TRUE(Ink(*Drawn("cmd=text&x=99999" + text, 200, 80)).Empty());
  auto image = Canvas(200, 80, kWhite);
  CRunContext tight;
  // The horizontal limit comes from the run context. With 50 the clamped position still lies on
  // the 200-pixel canvas, so the clamping can be seen in the pixels.
  tight.max_resize_width = 50;
  EXPECT_EQ(RunText(*image, "cmd=text&x=99999" + text, tight), ImageStatus::Ok);
  EXPECT_TRUE(SamePixels(*image, *Drawn("cmd=text&x=50" + text, 200, 80)));
}

TEST(TextLayout, AlignmentAndReadingOrder) {
  const std::string text = "&width=300&fontsize=16&color=#000000&text=Aligned";
  Box near = Ink(*Drawn("cmd=text" + text, 300, 60));
  Box centre = Ink(*Drawn("cmd=text&align=1" + text, 300, 60));
  Box far = Ink(*Drawn("cmd=text&align=2" + text, 300, 60));
  EXPECT_LT(near.x0, 5);
  // The left gap is x0 and the right gap is 299 - x1, as 299 is the last column; centring makes
  // them nearly equal.
  EXPECT_NEAR(centre.x0, 299 - centre.x1, 3);
  EXPECT_GT(far.x1, 294);
  EXPECT_NEAR(near.Width(), far.Width(), 1);
  // Right to left: near is the right side; far the left.
  EXPECT_GT(Ink(*Drawn("cmd=text&rightleft=true" + text, 300, 60)).x1, 294);
  EXPECT_LT(Ink(*Drawn("cmd=text&rightleft=true&align=2" + text, 300, 60)).x0, 5);
  EXPECT_TRUE(SamePixels(*Drawn("cmd=text&align=7" + text, 300, 60),
                         *Drawn("cmd=text&align=2" + text, 300, 60)));
  // Without a width the alignment is about x: centred text reaches both sides of it, far text
  // ends at it; nothing is clipped.
  const std::string open = "&x=150&fontsize=16&color=#000000&text=Aligned";
  Box about = Ink(*Drawn("cmd=text&align=1" + open, 300, 60));
  // x1 is inclusive, so the reach to the right of 150 is x1 + 1 - 150.
  EXPECT_NEAR(150 - about.x0, about.x1 + 1 - 150, 3);
  EXPECT_NEAR(about.Width(), near.Width(), 1);
  Box before = Ink(*Drawn("cmd=text&align=2" + open, 300, 60));
  EXPECT_NEAR(before.x1, 150, 3);
  EXPECT_NEAR(before.Width(), near.Width(), 1);
}

TEST(TextLayout, VerticalLinesRunDownwards) {
  Box across = Ink(*Drawn("cmd=text&fontsize=16&color=#000000&text=Vertical", 200, 200));
  Box down =
      Ink(*Drawn("cmd=text&vertical=true&fontsize=16&color=#000000&text=Vertical", 200, 200));
  EXPECT_GT(across.Width(), across.Height());
  EXPECT_GT(down.Height(), down.Width());
  // The turned line should be about as tall as the level one is wide; a few pixels are allowed
  // because the glyphs are rasterised in another direction.
  EXPECT_NEAR(down.Height(), across.Width(), 4);
  // Wrapping happens along the rectangle's height.
  Box wrapped =
      Ink(*Drawn("cmd=text&vertical=true&wrap=true&height=60&width=200&fontsize=16"
                 "&color=#000000&text=one+two+three+four",
                 200, 200));
  EXPECT_LT(wrapped.y1, 60);
  // Wrapped vertical lines stack sideways, so several of them take more than twice the width of
  // one.
  EXPECT_GT(wrapped.Width(), 2 * down.Width());
}

// ---- hints and colour ----------------------------------------------------------------------

TEST(TextHints, EachHintRendersAsNamed) {
  const std::string text = "cmd=text&fontsize=14&color=#000000&text=Hinting+quality+Rg&hint=";
  std::vector<std::unique_ptr<CBaseImage>> by_hint;
  // The index into by_hint is the hint number itself, which the checks below rely on.
  for (int hint = 0; hint <= 5; ++hint) by_hint.push_back(Drawn(text + std::to_string(hint)));
  for (int hint = 0; hint <= 5; ++hint) EXPECT_FALSE(Ink(*by_hint[hint]).Empty()) << hint;
  EXPECT_FALSE(SamePixels(*by_hint[0], *by_hint[5]));
  // A hint above the range acts as 5, a missing one is 5 too, and a negative one acts as 0.
  EXPECT_TRUE(SamePixels(*by_hint[5], *Drawn(text + "9")));
  EXPECT_TRUE(SamePixels(*by_hint[5],
                         *Drawn("cmd=text&fontsize=14&color=#000000&text=Hinting+quality+Rg")));
  EXPECT_TRUE(SamePixels(*by_hint[0], *Drawn(text + "-2")));
  // 1 and 2 are one bit per pixel: only black and white.
  for (int hint : {1, 2}) {
    // Equality also demands that both colours occur, so a blank image would fail here.
    EXPECT_EQ(Colours(*by_hint[hint]), (std::vector<Pixel>{kBlack, kWhite})) << hint;
  }
  // 0, 3 and 4 are grey anti-aliased: greys in between, never coloured.
  for (int hint : {0, 3, 4}) {
    std::vector<Pixel> c = Colours(*by_hint[hint]);
    // More than eight distinct values rules out a one-bit rendering that happens to be grey.
    EXPECT_GT(c.size(), 8u) << hint;
    for (Pixel p : c)
      EXPECT_TRUE(imaging::R(p) == imaging::G(p) && imaging::G(p) == imaging::B(p)) << hint;
  }
  // 5 is sub-pixel: some edge pixels have unequal channels.
  std::vector<Pixel> sub = Colours(*by_hint[5]);
  EXPECT_TRUE(
      std::any_of(sub.begin(), sub.end(), [](Pixel p) { return imaging::R(p) != imaging::B(p); }));
  // Grid fitting changes the shapes: 1 against 2, 3 against 4.
  EXPECT_FALSE(SamePixels(*by_hint[1], *by_hint[2]));
  EXPECT_FALSE(SamePixels(*by_hint[3], *by_hint[4]));
}

TEST(TextColour, AlphaIsHonoured) {
  // Alpha 0x50 = 80: fully covered pixels are exactly the blend, nothing is stronger.
  auto on_white = Drawn("cmd=text&fontsize=40&hint=3&color=#50FF0000&text=HIM", 240, 80);
  std::vector<Pixel> c = Colours(*on_white);
  EXPECT_TRUE(std::binary_search(c.begin(), c.end(), 0xFFFFAFAFu));
  for (Pixel p : c) {
    EXPECT_EQ(imaging::R(p), 255);
    EXPECT_GE(imaging::G(p), 0xAF);
  }
  auto on_clear = Drawn("cmd=text&fontsize=40&hint=3&color=#50FF0000&text=HIM", 240, 80, 0);
  c = Colours(*on_clear);
  EXPECT_TRUE(std::binary_search(c.begin(), c.end(), 0x50FF0000u));
  for (Pixel p : c) {
    EXPECT_LE(imaging::A(p), 80);
    if (imaging::A(p)) {
      // On a transparent canvas coverage may lower only the alpha. Premultiplied storage would
      // show up as a red value below 0xFF.
      EXPECT_EQ(p & 0xFFFFFFu, 0xFF0000u);  // straight colour, not darkened
    }
  }
  // Default colour is opaque white; alpha 0 draws nothing.
  EXPECT_FALSE(Ink(*Drawn("cmd=text&fontsize=20&text=White", 200, 60, kBlack), kBlack).Empty());
  EXPECT_TRUE(Ink(*Drawn("cmd=text&fontsize=20&color=#00000000&text=None")).Empty());
}

TEST(TextCommand, NothingToDrawIsStillSuccess) {
  auto image = Canvas(50, 20, kWhite);
  EXPECT_EQ(RunText(*image, "cmd=text"), ImageStatus::Ok);
  EXPECT_TRUE(Ink(*image).Empty());
  // Drawing on an image without a bitmap has to report Ok as well, not an error.
  CBaseImage empty;  // no bitmap at all
  EXPECT_EQ(RunText(empty, "cmd=text&text=x"), ImageStatus::Ok);
  // A NUL inside the text and a huge size do no harm.
  EXPECT_EQ(RunText(*image, "cmd=text&utf8=true&text=a%00b&fontsize=1e30"), ImageStatus::Ok);
  // These bytes are not valid UTF-8 and the size is not a number; only the returned status is
  // checked, not what is drawn.
  EXPECT_EQ(RunText(*image, "cmd=text&utf8=true&text=%FF%FE%80&fontsize=nan"), ImageStatus::Ok);
}

TEST(TextThreads, ConcurrentDrawsMatchASingleThread) {
  const std::string command =
      "cmd=text&fontsize=18&color=#203040&utf8=true&text=Threads+%ED%95%9C%EA%B8%80+";
  // Drawn before the threads start, so the reference comes from undisturbed single-threaded work.
  auto want = Drawn(command + "0");
  std::vector<std::thread> threads;
  // Holds int, not bool: std::vector<bool> packs its elements into shared words, and threads
  // writing neighbouring results would race.
  std::vector<int> same(6, 0);
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Each
    // thread draws on canvases of its own, so a mismatch points to state shared inside the text
    // code.
    threads.emplace_back([&, t] {
      bool ok = true;
      for (int i = 0; i < 10; ++i) {
        auto image = Canvas(240, 80, kWhite);
        RunText(*image, command + "0");
        ok = ok && SamePixels(*image, *want);
      }
      same[t] = ok;
    });
  }
  // The results may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_TRUE(same[t]) << "thread " << t;
}

}  // namespace
}  // namespace vt4::test
