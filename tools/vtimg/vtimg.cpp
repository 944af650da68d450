// vtimg: load a picture, run command lines on it as EXEC does, save the result.
//   vtimg [options] IN OUT ['cmd=thumb&w=200' ...]
//   vtimg --list [--markdown]    the commands (--markdown: the whole reference, as in README.md)
//   vtimg --help CMD             one command and its parameters
// Each CMD is one command line (or several, separated by line feeds), run in order by the same
// loop as EXEC: built-in commands, named commands of the home folder, and a final encode line.
// "cmd=encode[&format=F][&quality=Q][&lossless=true]" writes the encoded bytes to OUT ("-": the
// standard output) whatever its extension; "cmd=encode&path=P" saves to P instead and prints P.
// Without an encode line the result is saved to OUT in the format of its extension.
// Options:
//   --home DIR         a vintor4 home (default: $VINTOR4_HOME): its Command folder holds the
//                      named commands and its vintor4.ini the settings (qualities, limits);
//                      nothing there is created or changed
//   --quality Q        quality of a result without an encode line (default: the format's, as
//                      the service's settings give it)
//   --keep-metadata    carry the source's EXIF block into a JPEG result
//   --resize WxH[,M]   resample to W x H with interpolation mode M (default 7) before the commands
//   --full-decode      decode the whole source even when the first command is a thumbnail or
//                      resize to a size (by default a JPEG is then decoded reduced, to at least
//                      twice that size); --hint, the old way to ask for the shortcut, is accepted
//                      and changes nothing
//   --repeat N         run the whole job N times in this process (benchmarks)
//   --max-width N, --max-height N   the resize limits (default: the settings', 2048)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "handlers/command_lines.h"
#include "imaging/command_registry.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "imaging/raster/raster.h"
#include "imaging/text/text_draw.h"
#include "language/named_command.h"
#include "platform/byte_stream.h"
#include "platform/file_time.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "tools/vtimg/reference.h"

using vt4::config::CServiceConfig;

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: vtimg [--home DIR] [--quality Q] [--keep-metadata] [--resize WxH[,MODE]]\n"
               "             [--repeat N] [--full-decode] [--max-width N] [--max-height N]\n"
               "             IN OUT [CMD ...]\n"
               "       vtimg --list [--markdown]\n"
               "       vtimg --help COMMAND\n"
               "  CMD is one command line, e.g. 'cmd=thumb&w=200' or 'cmd=rotate&angle=90';\n"
               "  a last 'cmd=encode&format=png' writes OUT as EXEC answers ('-': stdout)\n");
}

// Number options: the whole word must be a decimal number.
bool ParseInt(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < -2147483647L || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

bool WriteAll(const std::string& path, const vt4::platform::CByteStream& bytes) {
  const bool to_stdout = path == "-";
  std::FILE* f = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.Data(), 1, bytes.Size(), f) == bytes.Size();
  ok = (to_stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
  return ok;
}

struct Job {
  std::string in, out;
  std::u16string commands;
  int quality = -1;  // -1: the format's default
  bool keep_metadata = false, full_decode = false;
  int resize_w = 0, resize_h = 0, resize_mode = 7;
  std::optional<int> max_width, max_height;
};

// The encode line: as EXEC answers it, into OUT, or saved at its path.
int32_t Encode(const CServiceConfig& config, const Job& job, vt4::imaging::CBaseImage& image,
               const vt4::language::CParamSet& line) {
  const std::u16string path = line.GetString(u"path");
  const int32_t quality = vt4::handlers::EncodeQualityOf(config, line);
  const vt4::imaging::EncodeOptions options =
      vt4::handlers::EncodeOptionsOf(config, line.GetBool(u"lossless"));
  const bool keep = config.PersistMetadata() || job.keep_metadata;
  if (!path.empty()) {
    const int32_t code = vt4::imaging::WireCode(image.SaveFile(path, quality, keep, options));
    if (code == 0) std::printf("%s\n", vt4::platform::ToUtf8(path).c_str());
    return code;
  }
  vt4::platform::CByteStream stream;
  const int32_t code = vt4::imaging::WireCode(
      image.SaveStream(line.GetLowerString(u"format"), quality, keep, &stream, options));
  if (code != 0) return code;
  if (!WriteAll(job.out, stream)) {
    std::fprintf(stderr, "vtimg: cannot write %s\n", job.out.c_str());
    return vt4::protocol::kRcStreamFailed;
  }
  return 0;
}

// One run of the job; the process's exit code.
int RunJob(const CServiceConfig& config, vt4::language::CNamedCommandStore* named, const Job& job) {
  vt4::imaging::CBaseImage image;
  image.SetMaxSourcePixels(config.MaxSourcePixels());
  image.SetConvertProfiles(config.ConvertIccProfiles());
  vt4::handlers::PrepareLoad(job.commands, named, config, image);
  if (job.full_decode || job.resize_w > 0) image.SetHintPlanner({});
  vt4::imaging::ImageStatus s = image.LoadFile(vt4::platform::FromUtf8(job.in));
  if (s != vt4::imaging::ImageStatus::Ok) {
    std::fprintf(stderr, "vtimg: cannot load %s (code %d)\n", job.in.c_str(),
                 vt4::imaging::WireCode(s));
    return 1;
  }
  if (job.resize_w > 0) {
    std::unique_ptr<vt4::imaging::CBitmap> resized;
    s = vt4::imaging::Resample(*image.Bitmap(), job.resize_w, job.resize_h, job.resize_mode,
                               &resized);
    if (s != vt4::imaging::ImageStatus::Ok) {
      std::fprintf(stderr, "vtimg: resize failed (code %d)\n", vt4::imaging::WireCode(s));
      return 1;
    }
    image.ReplaceBitmap(std::move(resized));
  }
  vt4::imaging::CRunContext context = vt4::handlers::RunContextOf(config, nullptr);
  if (job.max_width) context.max_resize_width = *job.max_width;
  if (job.max_height) context.max_resize_height = *job.max_height;
  const vt4::handlers::CLinesOutcome outcome = vt4::handlers::RunCommandLines(
      job.commands, image, named, context, nullptr,
      [&](const vt4::language::CParamSet& line) { return Encode(config, job, image, line); });
  if (outcome.code != 0) {
    std::fprintf(stderr, "vtimg: line %d failed with code %d", outcome.line, outcome.code);
    if (outcome.code == vt4::protocol::kRcNamedCommandMissing)
      std::fprintf(stderr, " (no readable named command file in %s)",
                   named ? named->CommandFolder().c_str() : "");
    else if (outcome.code == vt4::imaging::kPipelineUnknownCommand && !named)
      std::fprintf(stderr, " (no such command; named commands need --home or VINTOR4_HOME)");
    else if (outcome.code ==
                 vt4::imaging::WireCode(vt4::imaging::ImageStatus::FontFamilyNotFound) &&
             !vt4::imaging::TextUnavailableReason().empty())
      std::fprintf(stderr, " (text cannot be drawn: %s)",
                   vt4::imaging::TextUnavailableReason().c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  if (outcome.encoded) return 0;
  const std::u16string out = vt4::platform::FromUtf8(job.out);
  const int32_t quality =
      job.quality >= 0 ? job.quality : config.DefaultQuality(vt4::imaging::OutputFormatOfPath(out));
  s = image.SaveFile(out, quality, config.PersistMetadata() || job.keep_metadata,
                     vt4::handlers::EncodeOptionsOf(config, false));
  if (s != vt4::imaging::ImageStatus::Ok) {
    std::fprintf(stderr, "vtimg: cannot save %s (code %d)\n", job.out.c_str(),
                 vt4::imaging::WireCode(s));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Job job;
  int repeat = 1;
  bool list = false, markdown = false;
  const char* env_home = std::getenv("VINTOR4_HOME");
  std::string home = env_home ? env_home : "";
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
    auto number = [&](const char* name, int min) {
      int v = 0;
      if (!ParseInt(value(name), &v) || v < min) {
        std::fprintf(stderr, "vtimg: %s wants a whole number of at least %d\n", name, min);
        std::exit(2);
      }
      return v;
    };
    if (a == "--home")
      home = value("--home");
    else if (a == "--quality")
      job.quality = number("--quality", 0);
    else if (a == "--repeat")
      repeat = number("--repeat", 1);
    else if (a == "--keep-metadata")
      job.keep_metadata = true;
    else if (a == "--full-decode")
      job.full_decode = true;
    else if (a == "--hint")
      ;  // shrink-on-load is the default now
    else if (a == "--max-width")
      job.max_width = number("--max-width", 1);
    else if (a == "--max-height")
      job.max_height = number("--max-height", 1);
    else if (a == "--resize") {
      if (std::sscanf(value("--resize"), "%dx%d,%d", &job.resize_w, &job.resize_h,
                      &job.resize_mode) < 2 ||
          job.resize_w <= 0 || job.resize_h <= 0) {
        std::fprintf(stderr, "vtimg: --resize wants WxH[,MODE]\n");
        return 2;
      }
    } else if (a == "--list") {
      list = true;
    } else if (a == "--markdown") {
      markdown = true;
    } else if ((a == "-h" || a == "--help") && i + 1 < argc && argv[i + 1][0] != '-') {
      if (vt4::tools::vtimg::PrintCommandHelp(stdout, argv[i + 1])) return 0;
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
      vt4::tools::vtimg::PrintCommandMarkdown(stdout);
    else
      vt4::tools::vtimg::PrintCommandList(stdout);
    return 0;
  }
  if (positional.size() < 2) {
    Usage();
    return 2;
  }
  job.in = positional[0];
  job.out = positional[1];
  for (size_t i = 2; i < positional.size(); ++i) {
    if (!job.commands.empty()) job.commands += u'\n';
    job.commands += vt4::platform::FromUtf8(positional[i]);
  }

  // The settings and named commands of a home, read as they are; without one, the defaults.
  CServiceConfig config;
  std::unique_ptr<vt4::language::CNamedCommandStore> named;
  if (!home.empty()) {
    if (!vt4::platform::StatFile(home).is_dir) {
      std::fprintf(stderr, "vtimg: home %s is not a folder\n", home.c_str());
      return 2;
    }
    config.UseFolders(home);
    config.ReadIni(false);
    named = std::make_unique<vt4::language::CNamedCommandStore>(config.CommandFolder(),
                                                                vt4::imaging::BuiltInCommandList());
  }
  for (int run = 0; run < repeat; ++run) {
    if (const int rc = RunJob(config, named.get(), job); rc != 0) return rc;
  }
  return 0;
}
