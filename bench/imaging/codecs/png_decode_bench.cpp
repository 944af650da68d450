// The PNG decode: the fast row reader against libpng's own rows, the same bytes in memory,
// alternating, median of many rounds; and whether the two bitmaps are identical.
//   vt4_png_decode_bench [--rounds N] FILE.png...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/imaging/codecs/decode_bench.h"
#include "imaging/codecs/codec.h"
#include "imaging/codecs/png_fast.h"

namespace {

using vt4::imaging::DecodedImage;
using vt4::imaging::DecodePngUsing;
using vt4::imaging::ImageStatus;
using vt4::imaging::PngDecodeReport;
using vt4::imaging::PngRowReader;

// Times two PNG row readers on the same bytes and checks that they agree. Each round of main calls
// Decode once per reader, sorts the two results back into fast and libpng by the parity of the
// round, and compares their pixels before keeping the times. The medians, the ratio and the
// verdicts of all completed rounds make up one line per file.
struct Timed {
  double ms;
  bool ok, fast;
  DecodedImage image;
};

// The bitmap is created inside the timed call, so its allocation counts for both readers. The
// report tells whether the fast path really produced the rows.
Timed Decode(PngRowReader reader, const std::vector<uint8_t>& bytes) {
  Timed t{};
  PngDecodeReport report;
  const auto t0 = std::chrono::steady_clock::now();
  t.ok =
      DecodePngUsing(reader, bytes.data(), bytes.size(), {}, &t.image, &report) == ImageStatus::Ok;
  t.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  t.fast = report.fast;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  vt4::bench::DecodeBenchArgs args;
  if (!vt4::bench::ParseDecodeBenchArgs(argc, argv, "vt4_png_decode_bench", "png", 15, &args))
    return 2;
  const int rounds = args.rounds;
  const std::vector<std::string>& files = args.files;
  std::printf("%-40s %11s %9s %9s %7s  %s\n", "file", "size", "libpng ms", "fast ms", "ratio",
              "identical");
  for (const std::string& f : files) {
    std::vector<uint8_t> bytes = vt4::bench::FileBytes(f);
    std::vector<double> slow, fast;
    // These flags only ever go from true to false, so a single differing or declined round shows
    // in the final line.
    bool taken = true, same = true, ok = true;
    int w = 0, h = 0;
    for (int r = 0; r < rounds; ++r) {
      // The one that goes first alternates, so that both see the same caches and load.
      Timed a = Decode(r % 2 ? PngRowReader::Libpng : PngRowReader::Fast, bytes);
      Timed b = Decode(r % 2 ? PngRowReader::Fast : PngRowReader::Libpng, bytes);
      // Undoes the alternation: in round 0 the fast reader ran first and is a, in round 1 it ran
      // second and is b.
      Timed& f_run = r % 2 ? b : a;
      Timed& s_run = r % 2 ? a : b;
      ok = ok && f_run.ok && s_run.ok;
      // Leaves before the bitmaps are touched, since a failed decode may have none.
      if (!ok) break;
      taken = taken && f_run.fast;
      w = s_run.image.bitmap->Width();
      h = s_run.image.bitmap->Height();
      same = same && std::memcmp(f_run.image.bitmap->Data(), s_run.image.bitmap->Data(),
                                 s_run.image.bitmap->PixelCount() * 4) == 0;
      fast.push_back(f_run.ms);
      slow.push_back(s_run.ms);
    }
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    const std::string name = f.substr(f.find_last_of('/') + 1);
    if (!ok) {
      std::printf("%-40s does not decode\n", name.c_str());
      continue;
    }
    const double s = vt4::bench::Median(slow), q = vt4::bench::Median(fast);
    // A ratio above 1 means the fast reader won. When it declined, the figure does not measure the
    // fast path.
    std::printf("%-40s %5dx%-5d %9.2f %9.2f %6.2fx  %s%s\n", name.c_str(), w, h, s, q, s / q,
                same ? "yes" : "NO", taken ? "" : " (fast reader declined)");
  }
  return 0;
}
