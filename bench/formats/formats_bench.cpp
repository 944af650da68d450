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
//   formats_bench idle [avif]
//     start-up and exit only, with libavif loaded when asked: what run.sh subtracts, as it
//     subtracts the peer's start-up with the libraries its loader maps
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/chain_turn.h"
#include "imaging/codecs/avif_library.h"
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

bool Thumb(vt4::imaging::CBaseImage& image, const std::u16string& in, const std::u16string& out,
           const char* w, const char* h) {
  const std::u16string line =
      u"cmd=thumb&w=" + vt4::platform::FromUtf8(w) + u"&h=" + vt4::platform::FromUtf8(h);
  const vt4::language::CParamSet params = vt4::language::ParseCommandText(line);
  const vt4::imaging::CChainStep step{nullptr, &params};
  vt4::imaging::CRunContext context;
  image.SetHintPlanner(vt4::imaging::ShrinkPlanner({&step, 1}, context));
  return image.LoadFile(in) == vt4::imaging::ImageStatus::Ok &&
         vt4::imaging::RunCommand(image, params, context) == 0 &&
         image.SaveFile(out, 90, false) == vt4::imaging::ImageStatus::Ok;
}

bool Turn(vt4::imaging::CBaseImage& image, const std::u16string& in, const std::u16string& out,
          bool lossless, int quality) {
  const vt4::language::CParamSet params = vt4::language::ParseCommandText(u"cmd=rotate&angle=90");
  const vt4::imaging::CChainStep step{nullptr, &params};
  if (lossless) image.SetLosslessTurn(vt4::imaging::ChainTurn({&step, 1}));
  if (image.LoadFile(in) != vt4::imaging::ImageStatus::Ok) return false;
  if (lossless != image.Turned()) {
    std::fprintf(stderr, "formats_bench: the source %s turned losslessly\n",
                 image.Turned() ? "was" : "was not");
    return false;
  }
  if (!image.Turned() && vt4::imaging::RunCommand(image, params, {}) != 0) return false;
  return image.SaveFile(out, quality, false) == vt4::imaging::ImageStatus::Ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "idle")
    return argc > 2 && std::string(argv[2]) == "avif" && !vt4::imaging::Avif() ? 1 : 0;
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: formats_bench encode IN OUT QUALITY THREADS REPEAT [lossless]\n"
                 "       formats_bench thumb IN OUT WIDTH HEIGHT REPEAT\n"
                 "       formats_bench turn IN OUT.jpg lossless|decode QUALITY REPEAT\n"
                 "       formats_bench idle [avif]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::u16string in = vt4::platform::FromUtf8(argv[2]),
                       out = vt4::platform::FromUtf8(argv[3]);
  const int repeat = std::max(1, std::atoi(argv[6]));
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = Clock::now();
    vt4::imaging::CBaseImage image;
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
      vt4::imaging::EncodeOptions options;
      options.avif_threads = std::atoi(argv[5]);
      options.webp_threads = std::atoi(argv[5]);
      options.lossless = argc > 7 && std::string(argv[7]) == "lossless";
      if (image.LoadFile(in) != vt4::imaging::ImageStatus::Ok) {
        std::fprintf(stderr, "formats_bench: cannot load %s\n", argv[2]);
        return 1;
      }
      const vt4::imaging::ImageStatus s = image.SaveFile(out, std::atoi(argv[4]), false, options);
      if (s != vt4::imaging::ImageStatus::Ok) {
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
