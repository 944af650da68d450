/*
 * Three in-place filters that walk the bitmap row by row. Jitter and OilPaint read neighbours
 * through a CRowWindow, which must be advanced to row y before that row is computed, because the
 * bitmap rows above are already overwritten. Jitter and AddNoise draw from the calling thread's
 * generator, so their output depends on what that thread drew before. OilPaint uses no random
 * numbers; it keeps a histogram of intensity levels that slides along each row.
 */
#include "imaging/colour/filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <numbers>

#include "imaging/colour/row_window.h"
#include "imaging/colour/simd.h"
#include "imaging/raster/raster.h"

namespace vt4::imaging {

using namespace imaging;

CRandom& ThreadRandom() {
  thread_local CRandom random;
  return random;
}

// ---- jitter -----------------------------------------------------------------------------

ImageStatus Jitter(imaging::CBitmap& bitmap, int radius) {
  radius = std::clamp(radius, 2, 32);
  CRowWindow window;
  // Without a window the image stays as it was and the call still counts as success, whereas
  // OilPaint reports the same failure.
  if (!window.Init(bitmap, radius)) return ImageStatus::Ok;
  // The displacement of each generator result, trunc((u / 32767 - 0.5) * 2r), worked out once.
  std::array<int8_t, 32768> shift;
  // With radius 2 the factor is 4: u = 0 gives -2, u = 32767 gives 2, and truncation sends the
  // middle half of the range to 0. The largest radius, 32, still fits int8_t.
  for (int u = 0; u < 32768; ++u)
    shift[u] = static_cast<int8_t>(std::trunc((u / 32767.0 - 0.5) * (2.0 * radius)));
  CRandom& random = ThreadRandom();
  const int width = bitmap.Width(), height = bitmap.Height();
  for (int y = 0; y < height; ++y) {
    window.Advance(y);
    Pixel* out = bitmap.Row(y);
    for (int x = 0; x < width; ++x) {
      int u[2];
      // Both results are drawn before the bounds test, so a pixel uses two even when its
      // displacement is rejected.
      random.Draw(u);
      const int sx = x + shift[u[0]], sy = y + shift[u[1]];
      if (sx >= 0 && sx < width && sy >= 0 && sy < height) out[x] = window.Row(sy)[sx];
    }
  }
  return ImageStatus::Ok;
}

// ---- noise ------------------------------------------------------------------------------

ImageStatus AddNoise(imaging::CBitmap& bitmap, int amount) {
  // Amount 50 gives bound 128, so opacities run from 0 to 127. Amount 300 gives 768, where about
  // two thirds of the speckles reach the cap of 255.
  const int bound = std::clamp(amount, 0, 300) * 256 / 100;
  if (bound == 0) return ImageStatus::Ok;  // no opacity at all: nothing to draw
  const CNoiseSpeckle speckle(bound);
  CRandom& random = ThreadRandom();
  // The speckles of one row at a time, drawn over it (transparent where the image is).
  auto speckles = imaging::CBitmap::Create(bitmap.Width(), 1);
  if (!speckles) return ImageStatus::Ok;  // "noise" reports success even when it cannot draw
  Pixel* row_speckles = speckles->Row(0);
  for (int y = 0; y < bitmap.Height(); ++y) {
    const Pixel* row = bitmap.Row(y);
    // A fully transparent pixel draws nothing from the generator, so the image's alpha affects
    // which numbers later pixels get.
    for (int x = 0; x < bitmap.Width(); ++x)
      row_speckles[x] = A(row[x]) != 0 ? speckle.Next(random) : 0;
    imaging::DrawAt(bitmap, *speckles, 0, y);
  }
  return ImageStatus::Ok;
}

// ---- oil paint --------------------------------------------------------------------------

ImageStatus OilPaint(imaging::CBitmap& bitmap, int radius, int levels) {
  radius = std::clamp(radius, 2, 8);
  levels = std::clamp(levels, 1, 254);
  constexpr uint8_t kTransparent = 255;  // level of a pixel that is not counted
  const int width = bitmap.Width(), height = bitmap.Height();
  // A window spans at most this many consecutive rows, so y % depth gives each of them its own
  // slot in level_rows.
  const int depth = std::min(2 * radius + 1, height);
  CRowWindow window;
  std::unique_ptr<uint8_t[]> level_rows(new (std::nothrow)
                                            uint8_t[static_cast<size_t>(depth) * width]);
  if (!level_rows || !window.Init(bitmap, radius)) return ImageStatus::InsufficientBuffer;
  auto level_row = [&](int y) { return level_rows.get() + static_cast<size_t>(y % depth) * width; };

  // Per level: the pixel count (289 at most, so 16 bits, kept apart for a vector scan) and
  // the colour sums (289 * 255 at most).
  alignas(16) std::array<uint16_t, 256> counts;
  struct Sum {
    uint32_t r, g, b;
  };
  std::array<Sum, 256> sums;
  // Levels 100 needs 101 counters, padded to 104; levels 254 gives 256, the whole array. The
  // padding counters stay 0 and, coming last, never win a tie.
  const int padded_levels = (levels + 1 + 7) & ~7;  // whole groups of eight for the scan
  const Pixel* src[17];
  const uint8_t* lev[17];
  int rows = 0;
  // Adds column x of the current rows to the histogram, or removes it when step is -1 as unsigned:
  // counts and sums wrap around to the correct smaller value.
  auto add = [&](int x, uint32_t step) {
    for (int k = 0; k < rows; ++k) {
      const uint8_t l = lev[k][x];
      if (l == kTransparent) continue;
      const Pixel p = src[k][x];
      counts[l] = static_cast<uint16_t>(counts[l] + step);
      Sum& sum = sums[l];
      sum.r += R(p) * step;
      sum.g += G(p) * step;
      sum.b += B(p) * step;
    }
  };
  // The first level with the highest count.
  auto scan = [&] {
#if defined(__SSE2__)
    __m128i top = _mm_setzero_si128();
    for (int l = 0; l < padded_levels; l += 8)
      top = _mm_max_epi16(top, _mm_load_si128(reinterpret_cast<const __m128i*>(&counts[l])));
    // Three folds spread the largest of the eight lanes to all of them, ready for the comparison
    // below.
    top = _mm_max_epi16(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(1, 0, 3, 2)));
    top = _mm_max_epi16(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
    top = _mm_max_epi16(top, _mm_shufflelo_epi16(_mm_shufflehi_epi16(top, _MM_SHUFFLE(2, 3, 0, 1)),
                                                 _MM_SHUFFLE(2, 3, 0, 1)));
    // Needs no end test: top is one of the counts, so some group must match. The mask has two bits
    // per counter, hence the halving: lowest set bit 4 means lane 2.
    for (int l = 0;; l += 8) {
      const __m128i group = _mm_load_si128(reinterpret_cast<const __m128i*>(&counts[l]));
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(group, top));
      if (mask) return l + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
    }
#else
    int best = 0;
    for (int l = 1; l <= levels; ++l)
      if (counts[l] > counts[best]) best = l;
    return best;
#endif
  };

  int levels_done = -1;
  for (int y = 0; y < height; ++y) {
    // Stopping here leaves the rows above y already painted.
    if (imaging::WorkExpired()) return ImageStatus::Aborted;
    window.Advance(y);
    // Each row is converted to levels once, when the window has loaded it. With 100 levels, grey
    // 128 becomes 50; results never exceed levels, at most 254, so they cannot collide with
    // kTransparent.
    for (; levels_done < window.Loaded();) {
      ++levels_done;
      const Pixel* row = window.Row(levels_done);
      uint8_t* out = level_row(levels_done);
      for (int x = 0; x < width; ++x) {
        const Pixel p = row[x];
        out[x] =
            A(p) == 0
                ? kTransparent
                : static_cast<uint8_t>((0.3 * R(p) + 0.59 * G(p) + 0.11 * B(p)) * levels / 255.0);
      }
    }
    const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
    rows = y1 - y0 + 1;
    for (int k = 0; k < rows; ++k) {
      src[k] = window.Row(y0 + k);
      lev[k] = level_row(y0 + k);
    }
    std::fill_n(counts.begin(), padded_levels, uint16_t{0});
    std::fill_n(sums.begin(), levels + 1, Sum{0, 0, 0});
    // The histogram starts afresh on each row with the columns that x = 0 can see, clipped at the
    // right edge.
    for (int x = 0; x <= std::min(width - 1, radius); ++x) add(x, 1);
    int best = scan();

    const Pixel* own = window.Row(y);
    Pixel* out = bitmap.Row(y);
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        // Slide the window one column: the best level stays best unless it lost pixels, and
        // only the levels of the entering column can overtake it.
        const uint32_t before = counts[best];
        // With radius 2, moving to x = 3 drops column 0 and adds column 5.
        if (x - radius - 1 >= 0) add(x - radius - 1, static_cast<uint32_t>(-1));
        const int entering = x + radius;
        if (entering < width) add(entering, 1);
        if (counts[best] < before) {
          best = scan();
        } else if (entering < width) {
          for (int k = 0; k < rows; ++k) {
            const int l = lev[k][entering];
            if (l == kTransparent) continue;
            // Ties go to the lower level, as in scan(), so the result does not depend on which
            // path found it.
            if (counts[l] > counts[best] || (counts[l] == counts[best] && l < best)) best = l;
          }
        }
      }
      // A count of 0 means that the whole window is transparent; the white result also avoids
      // dividing by zero.
      const uint32_t count = counts[best], alpha = A(own[x]);
      const Sum& sum = sums[best];
      out[x] = count == 0 ? imaging::Argb(alpha, 255, 255, 255)
                          : imaging::Argb(alpha, sum.r / count, sum.g / count, sum.b / count);
    }
  }
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
