// Writes a photo-like test picture of our own making: soft sky and ground gradients, a sun,
// hills and fine grain, so that codecs and resamplers see realistic content.
// Usage: mksample OUT.jpg|png|bmp [WIDTH HEIGHT [QUALITY]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imaging/image.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mksample OUT.jpg|png|bmp [WIDTH HEIGHT [QUALITY]]\n");
    return 2;
  }
  int w = argc > 3 ? std::atoi(argv[2]) : 1600;
  int h = argc > 3 ? std::atoi(argv[3]) : 1200;
  int quality = argc > 4 ? std::atoi(argv[4]) : 90;
  vt4::imaging::CBaseImage image;
  if (image.CreateCanvas(w, h, 0xFF000000) != vt4::imaging::ImageStatus::Ok) {
    std::fprintf(stderr, "mksample: cannot make a %dx%d picture\n", w, h);
    return 1;
  }
  vt4::imaging::CBitmap* bmp = image.Bitmap();
  uint32_t seed = 12345;
  const double sun_x = w * 0.72, sun_y = h * 0.28, sun_r = h * 0.09;
  for (int y = 0; y < h; ++y) {
    vt4::imaging::Pixel* row = bmp->Row(y);
    double fy = static_cast<double>(y) / h;
    for (int x = 0; x < w; ++x) {
      double fx = static_cast<double>(x) / w;
      double hill = 0.62 + 0.06 * std::sin(fx * 7.0) + 0.03 * std::sin(fx * 23.0 + 1.3);
      double r, g, b;
      if (fy < hill) {  // sky: deep blue at the top to pale near the horizon
        r = 70 + 150 * fy;
        g = 120 + 110 * fy;
        b = 200 + 40 * fy;
        double d = std::hypot(x - sun_x, y - sun_y);
        if (d < sun_r) {
          r = 255;
          g = 236;
          b = 180;
        } else if (d < sun_r * 3) {
          double k = 1 - (d - sun_r) / (sun_r * 2);
          r += 60 * k;
          g += 40 * k;
        }
      } else {  // ground: greens with furrows
        double t = (fy - hill) / (1 - hill);
        r = 60 + 50 * t + 20 * std::sin(fx * 90 + t * 30);
        g = 110 + 40 * std::sin(fx * 11.0) - 30 * t;
        b = 40 + 20 * t;
      }
      seed = seed * 1103515245u + 12345u;
      double grain = static_cast<int>((seed >> 16) & 31) - 16;
      auto c = [&](double v) {
        v += grain * 0.6;
        return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      };
      row[x] = vt4::imaging::Argb(255, c(r), c(g), c(b));
    }
  }
  vt4::imaging::ImageStatus s = image.SaveFile(vt4::platform::FromUtf8(argv[1]), quality, false);
  if (s != vt4::imaging::ImageStatus::Ok) {
    std::fprintf(stderr, "mksample: cannot save %s (status %u)\n", argv[1],
                 vt4::imaging::StatusCode(s));
    return 1;
  }
  return 0;
}
