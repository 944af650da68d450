// Blend modes. Every separable mode is a small kernel giving the unclamped blended channel B;
// one row loop, instantiated per kernel, applies the alpha rule. The loop is written without
// branches (every lane computes every case and selects) so that the compiler vectorises it for
// the arithmetic modes; the three dividing modes read a 256 x 256 table instead of dividing.
#include "imaging/geometry/blend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "imaging/image.h"

namespace Vt4Image {
namespace {

using Vt4Raster::CBitmap;
using Vt4Raster::Pixel;

// x / 255 for 0 <= x <= 65025 without a division (exact over that range, checked below).
constexpr int Div255(int x) { return (x * 0x8081) >> 23; }
constexpr bool CheckDiv255() {
  for (int x = 0; x <= 255 * 255; ++x)
    if (Div255(x) != x / 255) return false;
  return true;
}
static_assert(CheckDiv255());

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// ---- separable kernels: B from D (lower) and S (upper) ----
struct Darken { static int F(int d, int s) { return std::min(d, s); } };
struct Lighten { static int F(int d, int s) { return std::max(d, s); } };
struct Multiply { static int F(int d, int s) { return Div255(d * s); } };
struct Screen { static int F(int d, int s) { return 255 - Div255((255 - d) * (255 - s)); } };
struct Overlay {
  static int F(int d, int s) {
    int lo = (d * s * 2) >> 8;                       // non-negative: the shift is the division
    int hi = 255 - (((511 - 2 * d) * (255 - s)) >> 8);
    return d <= 128 ? lo : hi;
  }
};
struct SoftLight {
  static int F(int d, int s) {
    int lo = ((s + 128) * d) >> 8;
    int hi = 255 - (((255 - d) * (383 - s)) >> 8);
    return s <= 128 ? lo : hi;
  }
};
struct HardLight {
  static int F(int d, int s) {
    int lo = (s * d * 2) >> 8;
    int hi = 255 - (((511 - 2 * s) * (255 - d)) >> 8);
    return s <= 128 ? lo : hi;
  }
};
struct LinearLight { static int F(int d, int s) { return d + 2 * s - 256; } };
struct PinLight {
  static int F(int d, int s) {
    int lo = std::min(d, 2 * s);
    int hi = std::max(d, 2 * s - 256);
    return s <= 128 ? lo : hi;
  }
};
struct Difference { static int F(int d, int s) { return d > s ? d - s : s - d; } };
struct Exclusion { static int F(int d, int s) { return (128 - d) * (s - 128) * 2 / 256 + 128; } };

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
const Table& BurnTable() { static const auto t = MakeTable(BurnF); return *t; }
const Table& DodgeTable() { static const auto t = MakeTable(DodgeF); return *t; }
const Table& VividTable() { static const auto t = MakeTable(VividF); return *t; }

// ---- the alpha rule, one pixel, branch-free ----
// B channels are unclamped; the mix uses them as they are and clamps only the stored value.
inline Pixel Compose(Pixel d, Pixel s, int opacity, int br, int bg, int bb) {
  int da = static_cast<int>(d >> 24), sa = static_cast<int>(s >> 24);
  int dr = static_cast<int>((d >> 16) & 255), dg = static_cast<int>((d >> 8) & 255),
      db = static_cast<int>(d & 255);
  int h = Div255(opacity * sa);
  int t = h * (255 - da) + 128;
  int a = da + (((t >> 8) + t) >> 8);
  float x = static_cast<float>(h) / static_cast<float>(a > 0 ? a : 1);
  float y = 1.0f - x;
  int mr = static_cast<int>(static_cast<float>(dr) * y + static_cast<float>(br) * x + 0.0001f);
  int mg = static_cast<int>(static_cast<float>(dg) * y + static_cast<float>(bg) * x + 0.0001f);
  int mb = static_cast<int>(static_cast<float>(db) * y + static_cast<float>(bb) * x + 0.0001f);
  bool exact = h == a;
  mr = exact ? br : mr;
  mg = exact ? bg : mg;
  mb = exact ? bb : mb;
  Pixel out = (static_cast<Pixel>(Clamp255(a)) << 24) | (static_cast<Pixel>(Clamp255(mr)) << 16) |
              (static_cast<Pixel>(Clamp255(mg)) << 8) | static_cast<Pixel>(Clamp255(mb));
  out = da == 0 ? s : out;
  return sa == 0 ? d : out;
}

// Opaque layers at full opacity give h = A = 255, so the stored colour is the clamped B; most
// layers are opaque pictures, and this path skips the mix entirely.
bool RowOpaque(const Pixel* dst, const Pixel* src, int n, int opacity) {
  if (opacity != 255) return false;
  Pixel all = 0xFF000000;
  for (int i = 0; i < n; ++i) all &= dst[i] & src[i];
  return all == 0xFF000000;
}

inline Pixel Opaque(int br, int bg, int bb) {
  return 0xFF000000u | (static_cast<Pixel>(Clamp255(br)) << 16) |
         (static_cast<Pixel>(Clamp255(bg)) << 8) | static_cast<Pixel>(Clamp255(bb));
}

template <class K>
void RowSeparable(Pixel* dst, const Pixel* src, int n, int opacity) {
  if (RowOpaque(dst, src, n, opacity)) {
    for (int i = 0; i < n; ++i) {
      Pixel d = dst[i], s = src[i];
      dst[i] = Opaque(K::F(static_cast<int>((d >> 16) & 255), static_cast<int>((s >> 16) & 255)),
                      K::F(static_cast<int>((d >> 8) & 255), static_cast<int>((s >> 8) & 255)),
                      K::F(static_cast<int>(d & 255), static_cast<int>(s & 255)));
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    Pixel d = dst[i], s = src[i];
    int dr = static_cast<int>((d >> 16) & 255), dg = static_cast<int>((d >> 8) & 255),
        db = static_cast<int>(d & 255);
    int sr = static_cast<int>((s >> 16) & 255), sg = static_cast<int>((s >> 8) & 255),
        sb = static_cast<int>(s & 255);
    dst[i] = Compose(d, s, opacity, K::F(dr, sr), K::F(dg, sg), K::F(db, sb));
  }
}

void RowTable(const Table& table, Pixel* dst, const Pixel* src, int n, int opacity) {
  const int32_t* t = table.data();
  if (RowOpaque(dst, src, n, opacity)) {
    for (int i = 0; i < n; ++i) {
      Pixel d = dst[i], s = src[i];
      dst[i] = Opaque(t[((s >> 8) & 0xFF00) | ((d >> 16) & 255)], t[(s & 0xFF00) | ((d >> 8) & 255)],
                      t[((s << 8) & 0xFF00) | (d & 255)]);
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    Pixel d = dst[i], s = src[i];
    if ((s >> 24) == 0) continue;
    int br = t[((s >> 8) & 0xFF00) | ((d >> 16) & 255)];
    int bg = t[(s & 0xFF00) | ((d >> 8) & 255)];
    int bb = t[((s << 8) & 0xFF00) | (d & 255)];
    dst[i] = Compose(d, s, opacity, br, bg, bb);
  }
}

template <BlendMode M>
void RowHsv(Pixel* dst, const Pixel* src, int n, int opacity) {
  for (int i = 0; i < n; ++i) {
    Pixel d = dst[i], s = src[i];
    if ((s >> 24) == 0 || (d >> 24) == 0) {
      dst[i] = Compose(d, s, opacity, 0, 0, 0);
      continue;
    }
    int dr = static_cast<int>((d >> 16) & 255), dg = static_cast<int>((d >> 8) & 255),
        db = static_cast<int>(d & 255);
    Hsv lo = ToHsv(dr, dg, db);
    Hsv up = ToHsv(static_cast<int>((s >> 16) & 255), static_cast<int>((s >> 8) & 255),
                   static_cast<int>(s & 255));
    int br = dr, bg = dg, bb = db;
    if constexpr (M == BlendMode::Hue) {
      // A grey upper pixel has no hue to give: the lower colour stays exactly as it was.
      if (up.s != 0.0f) FromHsv({up.h, lo.s, lo.v}, &br, &bg, &bb);
    } else if constexpr (M == BlendMode::Saturation) {
      FromHsv({lo.h, up.s, lo.v}, &br, &bg, &bb);
    } else if constexpr (M == BlendMode::Color) {
      FromHsv({up.h, up.s, lo.v}, &br, &bg, &bb);
    } else {
      FromHsv({lo.h, lo.s, up.v}, &br, &bg, &bb);
    }
    dst[i] = Compose(d, s, opacity, br, bg, bb);
  }
}

using RowFn = void (*)(Pixel*, const Pixel*, int, int);

void RowBurn(Pixel* d, const Pixel* s, int n, int o) { RowTable(BurnTable(), d, s, n, o); }
void RowDodge(Pixel* d, const Pixel* s, int n, int o) { RowTable(DodgeTable(), d, s, n, o); }
void RowVivid(Pixel* d, const Pixel* s, int n, int o) { RowTable(VividTable(), d, s, n, o); }

RowFn RowFor(BlendMode mode) {
  switch (mode) {
    case BlendMode::Darken: return RowSeparable<Darken>;
    case BlendMode::Multiply: return RowSeparable<Multiply>;
    case BlendMode::Burn: return RowBurn;
    case BlendMode::Lighten: return RowSeparable<Lighten>;
    case BlendMode::Screen: return RowSeparable<Screen>;
    case BlendMode::Dodge: return RowDodge;
    case BlendMode::Overlay: return RowSeparable<Overlay>;
    case BlendMode::SoftLight: return RowSeparable<SoftLight>;
    case BlendMode::HardLight: return RowSeparable<HardLight>;
    case BlendMode::VividLight: return RowVivid;
    case BlendMode::LinearLight: return RowSeparable<LinearLight>;
    case BlendMode::PinLight: return RowSeparable<PinLight>;
    case BlendMode::Difference: return RowSeparable<Difference>;
    case BlendMode::Exclusion: return RowSeparable<Exclusion>;
    case BlendMode::Hue: return RowHsv<BlendMode::Hue>;
    case BlendMode::Saturation: return RowHsv<BlendMode::Saturation>;
    case BlendMode::Color: return RowHsv<BlendMode::Color>;
    case BlendMode::Value: return RowHsv<BlendMode::Value>;
    case BlendMode::Normal: break;
  }
  return nullptr;
}

struct NamedMode {
  std::u16string_view name;
  BlendMode mode;
};
constexpr NamedMode kModes[] = {
    {u"darken", BlendMode::Darken},         {u"multiply", BlendMode::Multiply},
    {u"burn", BlendMode::Burn},             {u"lighten", BlendMode::Lighten},
    {u"screen", BlendMode::Screen},         {u"dodge", BlendMode::Dodge},
    {u"overlay", BlendMode::Overlay},       {u"softlight", BlendMode::SoftLight},
    {u"hardlight", BlendMode::HardLight},   {u"vividlight", BlendMode::VividLight},
    {u"linearlight", BlendMode::LinearLight}, {u"pinlight", BlendMode::PinLight},
    {u"difference", BlendMode::Difference}, {u"exclusion", BlendMode::Exclusion},
    {u"hue", BlendMode::Hue},               {u"saturation", BlendMode::Saturation},
    {u"color", BlendMode::Color},           {u"value", BlendMode::Value},
};

}  // namespace

BlendMode ParseBlendMode(std::u16string_view name) {
  for (const auto& m : kModes)
    if (m.name == name) return m.mode;
  return BlendMode::Normal;
}

int BlendChannel(BlendMode mode, int d, int s) {
  switch (mode) {
    case BlendMode::Darken: return Darken::F(d, s);
    case BlendMode::Multiply: return Multiply::F(d, s);
    case BlendMode::Burn: return BurnF(d, s);
    case BlendMode::Lighten: return Lighten::F(d, s);
    case BlendMode::Screen: return Screen::F(d, s);
    case BlendMode::Dodge: return DodgeF(d, s);
    case BlendMode::Overlay: return Overlay::F(d, s);
    case BlendMode::SoftLight: return SoftLight::F(d, s);
    case BlendMode::HardLight: return HardLight::F(d, s);
    case BlendMode::VividLight: return VividF(d, s);
    case BlendMode::LinearLight: return LinearLight::F(d, s);
    case BlendMode::PinLight: return PinLight::F(d, s);
    case BlendMode::Difference: return Difference::F(d, s);
    case BlendMode::Exclusion: return Exclusion::F(d, s);
    default: return d;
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
    if (fr == mx) h = (fg - fb) / delta;
    else if (fg == mx) h = 2.0f + (fb - fr) / delta;
    else h = 4.0f + (fr - fg) / delta;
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
  float i = std::floor(hh);
  float f = hh - i;
  float p = (1.0f - s) * v;
  float q = (1.0f - s * f) * v;
  float t = (1.0f - s * (1.0f - f)) * v;
  float fr, fg, fb;
  switch (static_cast<int>(i)) {
    case 0: fr = v; fg = t; fb = p; break;
    case 1: fr = q; fg = v; fb = p; break;
    case 2: fr = p; fg = v; fb = t; break;
    case 3: fr = p; fg = q; fb = v; break;
    case 4: fr = t; fg = p; fb = v; break;
    default: fr = v; fg = p; fb = q; break;
  }
  *r = static_cast<int>(fr);
  *g = static_cast<int>(fg);
  *b = static_cast<int>(fb);
}

void BlendBitmaps(CBitmap& lower, const CBitmap& upper, BlendMode mode, int opacity) {
  RowFn row = RowFor(mode);
  if (!row || lower.Width() != upper.Width() || lower.Height() != upper.Height()) return;
  opacity = std::clamp(opacity, 0, 255);
  // Each pixel reads only its own position before writing it, so |lower| may be |upper|.
  for (int y = 0; y < lower.Height(); ++y) row(lower.Row(y), upper.Row(y), lower.Width(), opacity);
}

void BlendLayers(CBaseImage& lower, const CBaseImage& upper, std::u16string_view mode, int opacity) {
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

}  // namespace Vt4Image
