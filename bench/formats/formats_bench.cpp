// One encode, thumbnail or turn job timed in this process, for the side-by-side run in run.sh:
// the source file is read and decoded, then encoded (or thumbnailed, or turned, and encoded)
// REPEAT times; the median wall time of the whole job, file read and write included, and the
// result's size are printed as "ms bytes". run.sh starts one process per job (REPEAT 1) and
// times the process from start to exit, as it times the peer tool's.
//   formats_bench encode IN OUT QUALITY THREADS REPEAT [lossless]   (format by OUT's extension)
//   formats_bench thumb IN OUT WIDTH HEIGHT REPEAT
//   formats_bench turn IN OUT.jpg lossless|decode QUALITY REPEAT
//     a quarter turn counter-clockwise (cmd=rotate&angle=90) as GET runs it: in the DCT domain
//     (LosslessJpegTurns) or decoded, turned and encoded at QUALITY
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/chain_turn.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "language/param_set.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

long FileSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}

bool Thumb(Vt4Image::CBaseImage& image, const std::u16string& in, const std::u16string& out,
           const char* w, const char* h) {
  const std::u16string line = u"cmd=thumb&w=" + vt4::FromUtf8(w) + u"&h=" + vt4::FromUtf8(h);
  const Vt4Command::CParamSet params = Vt4Command::ParseCommandText(line);
  const Vt4Image::CChainStep step{nullptr, &params};
  Vt4Image::CRunContext context;
  image.SetHintPlanner(Vt4Image::ShrinkPlanner({&step, 1}, context));
  return image.LoadFile(in) == Vt4Image::ImageStatus::Ok &&
         Vt4Image::RunCommand(image, params, context) == 0 &&
         image.SaveFile(out, 90, false) == Vt4Image::ImageStatus::Ok;
}

bool Turn(Vt4Image::CBaseImage& image, const std::u16string& in, const std::u16string& out,
          bool lossless, int quality) {
  const Vt4Command::CParamSet params = Vt4Command::ParseCommandText(u"cmd=rotate&angle=90");
  const Vt4Image::CChainStep step{nullptr, &params};
  if (lossless) image.SetLosslessTurn(Vt4Image::ChainTurn({&step, 1}));
  if (image.LoadFile(in) != Vt4Image::ImageStatus::Ok) return false;
  if (lossless != image.Turned()) {
    std::fprintf(stderr, "formats_bench: the source %s turned losslessly\n",
                 image.Turned() ? "was" : "was not");
    return false;
  }
  if (!image.Turned() && Vt4Image::RunCommand(image, params, {}) != 0) return false;
  return image.SaveFile(out, quality, false) == Vt4Image::ImageStatus::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: formats_bench encode IN OUT QUALITY THREADS REPEAT [lossless]\n"
                 "       formats_bench thumb IN OUT WIDTH HEIGHT REPEAT\n"
                 "       formats_bench turn IN OUT.jpg lossless|decode QUALITY REPEAT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::u16string in = vt4::FromUtf8(argv[2]), out = vt4::FromUtf8(argv[3]);
  const int repeat = std::max(1, std::atoi(argv[6]));
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = Clock::now();
    Vt4Image::CBaseImage image;
    image.SetMaxSourcePixels(int64_t{1} << 30);
    if (mode == "thumb") {
      if (!Thumb(image, in, out, argv[4], argv[5])) {
        std::fprintf(stderr, "formats_bench: thumbnail failed\n");
        return 1;
      }
    } else if (mode == "turn") {
      if (!Turn(image, in, out, std::string(argv[4]) == "lossless", std::atoi(argv[5]))) {
        std::fprintf(stderr, "formats_bench: turn failed\n");
        return 1;
      }
    } else {
      Vt4Image::EncodeOptions options;
      options.avif_threads = std::atoi(argv[5]);
      options.webp_threads = std::atoi(argv[5]);
      options.lossless = argc > 7 && std::string(argv[7]) == "lossless";
      if (image.LoadFile(in) != Vt4Image::ImageStatus::Ok) {
        std::fprintf(stderr, "formats_bench: cannot load %s\n", argv[2]);
        return 1;
      }
      const Vt4Image::ImageStatus s = image.SaveFile(out, std::atoi(argv[4]), false, options);
      if (s != Vt4Image::ImageStatus::Ok) {
        std::fprintf(stderr, "formats_bench: encoding failed (%d)\n", static_cast<int>(s));
        return 1;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.1f %ld\n", ms[ms.size() / 2], FileSize(argv[3]));
  return 0;
}
