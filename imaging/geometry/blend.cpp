// Blend modes. Every separable mode is a small kernel giving the unclamped blended channel B;
// one row loop, instantiated per kernel, applies the alpha rule (blend_rows.inc). The loop is
// written without branches (every lane computes every case and selects) so that the compiler
// vectorises it; it is built for the baseline and for AVX2 and chosen at run time. The three
// dividing modes read a 256 x 256 table instead of dividing.
#define VT4_BLEND_ROWS_NAME BaselineRow
#include "imaging/geometry/blend_rows.inc"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "imaging/geometry/blend_rows.h"
#include "imaging/image.h"

namespace vt4::imaging {
namespace {

// The dividing modes, by the formula; the row loop reads them through a table.
int BurnF(int d, int s) { return 255 + ((d - 255) * 256) / (s + 1); }
int DodgeF(int d, int s) { return d * 256 / (256 - s); }
int VividF(int d, int s) {
  return s <= 128 ? d * 256 / (255 - 2 * s) : 255 + ((d - 255) * 256) / (2 * s - 255);
}

using Table = std::array<int32_t, 256 * 256>;  // [s * 256 + d]
std::unique_ptr<Table> MakeTable(int (*f)(int, int)) {
  auto t = std::make_unique<Table>();
  for (int s = 0; s < 256; ++s)
    for (int d = 0; d < 256; ++d) (*t)[s * 256 + d] = f(d, s);
  return t;
}
const Table& BurnTable() {
  static const auto t = MakeTable(BurnF);
  return *t;
}
const Table& DodgeTable() {
  static const auto t = MakeTable(DodgeF);
  return *t;
}
const Table& VividTable() {
  static const auto t = MakeTable(VividF);
  return *t;
}

// The value of HSV alone: the largest channel, no division.
inline float HsvValue(int r, int g, int b) {
  return static_cast<float>(r > g ? (r > b ? r : b) : (g > b ? g : b));
}

template <BlendMode M>
void RowHsv(Pixel* dst, const Pixel* src, int n, int opacity) {
  for (int i = 0; i < n; ++i) {
    Pixel d = dst[i], s = src[i];
    if ((s >> 24) == 0 || (d >> 24) == 0) {
      dst[i] = blend_rows::Compose(d, s, opacity, 0, 0, 0);
      continue;
    }
    int dr = static_cast<int>((d >> 16) & 255), dg = static_cast<int>((d >> 8) & 255),
        db = static_cast<int>(d & 255);
    int sr = static_cast<int>((s >> 16) & 255), sg = static_cast<int>((s >> 8) & 255),
        sb = static_cast<int>(s & 255);
    int br = dr, bg = dg, bb = db;
    // Each mode converts only what it uses: the value alone needs no division.
    if constexpr (M == BlendMode::Hue) {
      Hsv up = ToHsv(sr, sg, sb);
      // A grey upper pixel has no hue to give: the lower colour stays exactly as it was.
      if (up.s != 0.0f) {
        Hsv lo = ToHsv(dr, dg, db);
        FromHsv({up.h, lo.s, lo.v}, &br, &bg, &bb);
      }
    } else if constexpr (M == BlendMode::Saturation) {
      Hsv lo = ToHsv(dr, dg, db), up = ToHsv(sr, sg, sb);
      FromHsv({lo.h, up.s, lo.v}, &br, &bg, &bb);
    } else if constexpr (M == BlendMode::Color) {
      Hsv up = ToHsv(sr, sg, sb);
      FromHsv({up.h, up.s, HsvValue(dr, dg, db)}, &br, &bg, &bb);
    } else {
      Hsv lo = ToHsv(dr, dg, db);
      FromHsv({lo.h, lo.s, HsvValue(sr, sg, sb)}, &br, &bg, &bb);
    }
    dst[i] = blend_rows::Compose(d, s, opacity, br, bg, bb);
  }
}

template <BlendMode M>
void RowHsvFn(Pixel* dst, const Pixel* src, int n, int opacity, const int32_t*) {
  RowHsv<M>(dst, src, n, opacity);
}

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();  // harmless when already done; needed if called during start-up
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

blend_rows::RowFn RowFor(BlendMode mode) {
  switch (mode) {
    case BlendMode::Hue:
      return RowHsvFn<BlendMode::Hue>;
    case BlendMode::Saturation:
      return RowHsvFn<BlendMode::Saturation>;
    case BlendMode::Color:
      return RowHsvFn<BlendMode::Color>;
    case BlendMode::Value:
      return RowHsvFn<BlendMode::Value>;
    default:
      return HasAvx2() ? blend_rows::Avx2Row(mode) : blend_rows::BaselineRow(mode);
  }
}

const int32_t* TableFor(BlendMode mode) {
  switch (mode) {
    case BlendMode::Burn:
      return BurnTable().data();
    case BlendMode::Dodge:
      return DodgeTable().data();
    case BlendMode::VividLight:
      return VividTable().data();
    default:
      return nullptr;
  }
}

struct NamedMode {
  std::u16string_view name;
  BlendMode mode;
};
constexpr NamedMode kModes[] = {
    {u"darken", BlendMode::Darken},
    {u"multiply", BlendMode::Multiply},
    {u"burn", BlendMode::Burn},
    {u"lighten", BlendMode::Lighten},
    {u"screen", BlendMode::Screen},
    {u"dodge", BlendMode::Dodge},
    {u"overlay", BlendMode::Overlay},
    {u"softlight", BlendMode::SoftLight},
    {u"hardlight", BlendMode::HardLight},
    {u"vividlight", BlendMode::VividLight},
    {u"linearlight", BlendMode::LinearLight},
    {u"pinlight", BlendMode::PinLight},
    {u"difference", BlendMode::Difference},
    {u"exclusion", BlendMode::Exclusion},
    {u"hue", BlendMode::Hue},
    {u"saturation", BlendMode::Saturation},
    {u"color", BlendMode::Color},
    {u"value", BlendMode::Value},
};

}  // namespace

BlendMode ParseBlendMode(std::u16string_view name) {
  for (const auto& m : kModes)
    if (m.name == name) return m.mode;
  return BlendMode::Normal;
}

int BlendChannel(BlendMode mode, int d, int s) {
  switch (mode) {
    case BlendMode::Darken:
      return blend_rows::Darken::F(d, s);
    case BlendMode::Multiply:
      return blend_rows::Multiply::F(d, s);
    case BlendMode::Burn:
      return BurnF(d, s);
    case BlendMode::Lighten:
      return blend_rows::Lighten::F(d, s);
    case BlendMode::Screen:
      return blend_rows::Screen::F(d, s);
    case BlendMode::Dodge:
      return DodgeF(d, s);
    case BlendMode::Overlay:
      return blend_rows::Overlay::F(d, s);
    case BlendMode::SoftLight:
      return blend_rows::SoftLight::F(d, s);
    case BlendMode::HardLight:
      return blend_rows::HardLight::F(d, s);
    case BlendMode::VividLight:
      return VividF(d, s);
    case BlendMode::LinearLight:
      return blend_rows::LinearLight::F(d, s);
    case BlendMode::PinLight:
      return blend_rows::PinLight::F(d, s);
    case BlendMode::Difference:
      return blend_rows::Difference::F(d, s);
    case BlendMode::Exclusion:
      return blend_rows::Exclusion::F(d, s);
    default:
      return d;
  }
}

Hsv ToHsv(int r, int g, int b) {
  float fr = static_cast<float>(r), fg = static_cast<float>(g), fb = static_cast<float>(b);
  float mx = std::max(fr, std::max(fg, fb));
  float mn = std::min(fr, std::min(fg, fb));
  Hsv out{0.0f, 0.0f, mx};
  out.s = mx == 0.0f ? 0.0f : (mx - mn) / mx;
  if (out.s != 0.0f) {
    float delta = mx - mn;
    float h;
    if (fr == mx)
      h = (fg - fb) / delta;
    else if (fg == mx)
      h = 2.0f + (fb - fr) / delta;
    else
      h = 4.0f + (fr - fg) / delta;
    h *= 60.0f;
    if (h < 0.0f) h += 360.0f;
    out.h = h;
  }
  return out;
}

void FromHsv(const Hsv& hsv, int* r, int* g, int* b) {
  float v = hsv.v, s = hsv.s;
  if (s == 0.0f) {
    *r = *g = *b = static_cast<int>(v);
    return;
  }
  float h = hsv.h == 360.0f ? 0.0f : hsv.h;
  float hh = h / 60.0f;
  // hh is never negative, so truncation is the floor.
  int sector = static_cast<int>(hh);
  float f = hh - static_cast<float>(sector);
  float p = (1.0f - s) * v;
  float q = (1.0f - s * f) * v;
  float t = (1.0f - s * (1.0f - f)) * v;
  // (r, g, b) = (v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q) for sectors
  // 0..5, chosen by selections: the sector is unpredictable from pixel to pixel.
  int k = sector > 5 ? 5 : sector;
  float fr = (k == 0 || k == 5) ? v : (k == 1 ? q : (k == 4 ? t : p));
  float fg = k == 0 ? t : ((k == 1 || k == 2) ? v : (k == 3 ? q : p));
  float fb = k <= 1 ? p : (k == 2 ? t : (k == 5 ? q : v));
  *r = static_cast<int>(fr);
  *g = static_cast<int>(fg);
  *b = static_cast<int>(fb);
}

void BlendBitmaps(CBitmap& lower, const CBitmap& upper, BlendMode mode, int opacity) {
  blend_rows::RowFn row = RowFor(mode);
  if (!row || lower.Width() != upper.Width() || lower.Height() != upper.Height()) return;
  opacity = std::clamp(opacity, 0, 255);
  const int32_t* table = TableFor(mode);
  // Each pixel reads only its own position before writing it, so |lower| may be |upper|.
  for (int y = 0; y < lower.Height(); ++y) {
    if (imaging::WorkExpired()) return;  // the pipeline answers for the time limit
    row(lower.Row(y), upper.Row(y), lower.Width(), opacity, table);
  }
}

void BlendLayers(CBaseImage& lower, const CBaseImage& upper, std::u16string_view mode,
                 int opacity) {
  if (!lower.Bitmap() || !upper.Bitmap()) return;
  opacity = std::clamp(opacity, 0, 255);
  BlendMode m = ParseBlendMode(mode);
  if (m == BlendMode::Normal) {
    if (&lower == &upper) {
      auto copy = upper.Bitmap()->Clone();
      if (!copy) return;
      CBaseImage tmp;
      tmp.ReplaceBitmap(std::move(copy));
      lower.DrawAt(tmp, 0, 0, opacity);
      return;
    }
    lower.DrawAt(upper, 0, 0, opacity);
    return;
  }
  BlendBitmaps(*lower.Bitmap(), *upper.Bitmap(), m, opacity);
}

}  // namespace vt4::imaging
