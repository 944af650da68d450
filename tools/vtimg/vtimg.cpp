// vtimg: load a picture, run command lines on it through the pipeline, save the result.
//   vtimg [options] IN OUT ['cmd=thumb&w=200' ...]
//   vtimg --list [--markdown]    the commands (--markdown: the whole reference, as in README.md)
//   vtimg --help CMD             one command and its parameters
// Options:
//   --quality Q        JPEG quality of the result (default 90)
//   --keep-metadata    carry the source's EXIF block into a JPEG result
//   --resize WxH[,M]   resample to W x H with interpolation mode M (default 7) before the commands
//   --full-decode      decode the whole source even when the first command is a thumbnail or
//                      resize to a size (by default a JPEG is then decoded reduced, to at least
//                      twice that size); --hint, the old way to ask for the shortcut, is accepted
//                      and changes nothing
//   --repeat N         run the whole job N times in this process (benchmarks)
//   --max-width N, --max-height N   the resize limits (default 2048)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "imaging/raster/raster.h"
#include "platform/text.h"
#include "tools/vtimg/reference.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: vtimg [--quality Q] [--keep-metadata] [--resize WxH[,MODE]] [--repeat N]\n"
               "             [--full-decode] [--max-width N] [--max-height N] IN OUT [CMD ...]\n"
               "       vtimg --list [--markdown]\n"
               "       vtimg --help COMMAND\n"
               "  CMD is one command line, e.g. 'cmd=thumb&w=200' or 'cmd=rotate&angle=90'\n");
}

}  // namespace

int main(int argc, char** argv) {
  int quality = 90, repeat = 1, resize_w = 0, resize_h = 0, resize_mode = 7;
  bool keep = false, full_decode = false, list = false, markdown = false;
  Vt4Image::CRunContext ctx;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vtimg: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quality")
      quality = std::atoi(value("--quality"));
    else if (a == "--repeat")
      repeat = std::max(1, std::atoi(value("--repeat")));
    else if (a == "--keep-metadata")
      keep = true;
    else if (a == "--full-decode")
      full_decode = true;
    else if (a == "--hint")
      ;  // shrink-on-load is the default now
    else if (a == "--max-width")
      ctx.max_resize_width = std::atoi(value("--max-width"));
    else if (a == "--max-height")
      ctx.max_resize_height = std::atoi(value("--max-height"));
    else if (a == "--resize") {
      if (std::sscanf(value("--resize"), "%dx%d,%d", &resize_w, &resize_h, &resize_mode) < 2 ||
          resize_w <= 0 || resize_h <= 0) {
        std::fprintf(stderr, "vtimg: --resize wants WxH[,MODE]\n");
        return 2;
      }
    } else if (a == "--list") {
      list = true;
    } else if (a == "--markdown") {
      markdown = true;
    } else if ((a == "-h" || a == "--help") && i + 1 < argc && argv[i + 1][0] != '-') {
      if (vtimg::PrintCommandHelp(stdout, argv[i + 1])) return 0;
      std::fprintf(stderr, "vtimg: no command %s (vtimg --list shows them)\n", argv[i + 1]);
      return 2;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "vtimg: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (list) {
    if (markdown)
      vtimg::PrintCommandMarkdown(stdout);
    else
      vtimg::PrintCommandList(stdout);
    return 0;
  }
  if (positional.size() < 2) {
    Usage();
    return 2;
  }
  std::vector<Vt4Command::CParamSet> lines;
  for (size_t i = 2; i < positional.size(); ++i)
    lines.push_back(Vt4Command::ParseCommandText(vt4::FromUtf8(positional[i])));
  // Shrink-on-load for the first line (a failing line ends the run, so only it counts).
  Vt4Image::HintPlanner planner;
  if (!full_decode && !lines.empty() && resize_w == 0) {
    const Vt4Image::CChainStep step{nullptr, &lines.front()};
    planner = Vt4Image::ShrinkPlanner({&step, 1}, ctx);
  }
  const std::u16string in = vt4::FromUtf8(positional[0]), out = vt4::FromUtf8(positional[1]);

  for (int run = 0; run < repeat; ++run) {
    Vt4Image::CBaseImage image;
    image.SetHintPlanner(planner);
    Vt4Image::ImageStatus s = image.LoadFile(in);
    if (s != Vt4Image::ImageStatus::Ok) {
      std::fprintf(stderr, "vtimg: cannot load %s (status %u)\n", positional[0].c_str(),
                   Vt4Image::StatusCode(s));
      return 1;
    }
    if (resize_w > 0) {
      std::unique_ptr<Vt4Raster::CBitmap> resized;
      s = Vt4Raster::Resample(*image.Bitmap(), resize_w, resize_h, resize_mode, &resized);
      if (s != Vt4Image::ImageStatus::Ok) {
        std::fprintf(stderr, "vtimg: resize failed (status %u)\n", Vt4Image::StatusCode(s));
        return 1;
      }
      image.ReplaceBitmap(std::move(resized));
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      const int32_t code = Vt4Image::RunCommand(image, lines[i], ctx);
      if (code != Vt4Image::kPipelineOk) {
        std::fprintf(stderr, "vtimg: command %zu (%s) failed with code %d\n", i + 1,
                     positional[i + 2].c_str(), code);
        return 1;
      }
    }
    s = image.SaveFile(out, quality, keep);
    if (s != Vt4Image::ImageStatus::Ok) {
      std::fprintf(stderr, "vtimg: cannot save %s (status %u)\n", positional[1].c_str(),
                   Vt4Image::StatusCode(s));
      return 1;
    }
  }
  return 0;
}
