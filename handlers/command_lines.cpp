/*
 * Plans a command text before its source loads and then runs it line by line. PrepareLoad must
 * come before the load: it sets orientation, a possible lossless turn and a shrink hint on the
 * image. RunCommandLines comes after it and asks the image whether the turn was really made, in
 * which case it skips straight to the encode line. Both resolve names through the same helper, so
 * planning and running agree on what a line means. The remaining functions translate configuration
 * into the engine's settings.
 */
#include "handlers/command_lines.h"

#include <optional>
#include <vector>

#include "config/config.h"
#include "imaging/chain_turn.h"
#include "imaging/pipeline.h"
#include "language/command_check.h"
#include "language/named_command.h"
#include "language/tokenizer.h"
#include "metrics/service_stats.h"
#include "protocol/protocol.h"

namespace vt4::handlers {

using config::CServiceConfig;
using language::CNamedCommand;
using language::CNamedCommandStore;
using language::CParamSet;
using language::CTokenizer;
using language::ParseCommandText;
using language::ResolveCommand;

namespace {

bool IsEncodeLine(const CParamSet& line) { return line.GetLowerString(u"cmd") == u"encode"; }

// Whether |line| names a built-in command; otherwise |*found| is its named command, null when
// it has no file. Without a store every name is taken for a built-in.
bool IsBuiltIn(const CParamSet& line, CNamedCommandStore* named, const CNamedCommand** found) {
  *found = nullptr;
  // ResolveCommand answers true for a name that is not built in, hence the negation. A false
  // result with a null |*found| therefore means a named command without a file.
  return !named || !ResolveCommand(line, *named, found, nullptr);
}

// What the lossless turn replaces: lines that are only quarter turns and flips, then an encode
// line that writes a JPEG at the source's own quality (it names none).
std::optional<imaging::Turn> LosslessTurnOf(std::u16string_view commands,
                                            CNamedCommandStore* named) {
  // The two vectors run in parallel: found[i] is the named command of lines[i], or null for a
  // built-in.
  std::vector<CParamSet> lines;
  std::vector<const CNamedCommand*> found;
  CTokenizer tokens(commands, u"\n");
  std::u16string text;
  while (tokens.Next(&text, commands.size() + 1)) {
    CParamSet line = ParseCommandText(text);
    if (IsEncodeLine(line)) {
      const std::u16string path = line.GetString(u"path");
      const std::u16string format =
          path.empty() ? imaging::OutputFormatOfName(line.GetLowerString(u"format"))
                       : imaging::OutputFormatOfPath(path);
      // An explicit quality asks for a real re-encode, and another format cannot keep the JPEG's
      // coefficients, so either one rules the turn out.
      if (line.Has(u"quality") || format != u"jpg") return std::nullopt;
      std::vector<imaging::CChainStep> steps;
      // The steps point into |lines|, so they are built only now that it no longer grows; a later
      // push_back could move its elements.
      for (size_t i = 0; i < lines.size(); ++i) steps.push_back({found[i], &lines[i]});
      return imaging::ChainTurn(steps);
    }
    const CNamedCommand* command = nullptr;
    // This line would end the run with an error, which a turn made at load time would hide.
    if (!IsBuiltIn(line, named, &command) && !command) return std::nullopt;
    lines.push_back(std::move(line));
    found.push_back(command);
  }
  // Without an encode line there is no known output to turn for.
  return std::nullopt;
}

}  // namespace

// The context keeps the |bound| pointer without owning it, so the bound must outlive every run
// that uses the context.
imaging::CRunContext RunContextOf(const CServiceConfig& config, imaging::CWorkBound* bound) {
  imaging::CRunContext context;
  context.max_resize_width = config.MaxResizeWidth();
  context.max_resize_height = config.MaxResizeHeight();
  context.images_folder = config.ImagesFolder();
  context.frame_folder = config.FrameFolder();
  context.max_source_pixels = config.MaxSourcePixels();
  context.bound = bound;
  return context;
}

imaging::EncodeOptions EncodeOptionsOf(const CServiceConfig& config, bool lossless) {
  imaging::EncodeOptions o;
  o.lossless = lossless;
  o.avif_speed = config.AvifSpeed();
  o.avif_threads = config.AvifThreads();
  o.max_avif_pixels = config.MaxAvifPixels();
  return o;
}

int32_t EncodeQualityOf(const CServiceConfig& config, const CParamSet& encode_line) {
  // A path decides the format even when the line also has a format parameter: a .png path with
  // format=jpg takes the PNG default.
  const std::u16string path = encode_line.GetString(u"path");
  // Without a quality each format takes its own default (ImageJpegQuality for JPEG).
  return encode_line.GetInt(
      u"quality", config.DefaultQuality(path.empty() ? imaging::OutputFormatOfName(
                                                           encode_line.GetLowerString(u"format"))
                                                     : imaging::OutputFormatOfPath(path)));
}

void PrepareLoad(std::u16string_view commands, CNamedCommandStore* named,
                 const CServiceConfig& config, imaging::CBaseImage& image) {
  // Set here as well as below, so that a text without a first line still follows the
  // configuration.
  image.SetAutoOrient(config.AutoRotate());
  if (config.LosslessJpegTurns()) image.SetLosslessTurn(LosslessTurnOf(commands, named));
  // A failing line ends the run, so only the first line counts.
  CTokenizer lines(commands, u"\n");
  std::u16string text;
  if (!lines.Next(&text, commands.size() + 1)) return;
  const CParamSet first = ParseCommandText(text);
  // Done before the encode test, so autorotate=true also counts when the first line is the encode
  // line. It can switch the turning on but not off.
  image.SetAutoOrient(config.AutoRotate() || first.GetBool(u"autorotate"));
  const CNamedCommand* found = nullptr;
  // An encode line has no resize to plan for, and a missing named command will fail anyway, so the
  // source loads without a hint.
  if (IsEncodeLine(first) || (!IsBuiltIn(first, named, &found) && !found)) return;
  const imaging::CChainStep step{found, &first};
  image.SetHintPlanner(imaging::ShrinkPlanner({&step, 1}, RunContextOf(config, nullptr)));
}

CLinesOutcome RunCommandLines(std::u16string_view commands, imaging::CBaseImage& image,
                              CNamedCommandStore* named, const imaging::CRunContext& context,
                              metrics::CServiceStats* stats, const EncodeLineFn& encode) {
  CLinesOutcome outcome;
  CTokenizer lines(commands, u"\n");
  std::u16string text;
  while (lines.Next(&text, commands.size() + 1)) {
    const CParamSet line = ParseCommandText(text);
    // Counted before the line runs, so a failure in the second line reports 2. Lines skipped after
    // a lossless turn count too.
    ++outcome.line;
    // Tested before Turned(), because the encode line must run even when the load has already done
    // the other lines' work.
    if (IsEncodeLine(line)) {
      metrics::CPhaseTimer timer(stats, metrics::Phase::kEncode);
      outcome.code = encode(line);
      // Set even when the encode failed: EXEC's caller then leaves the reply alone, since its
      // encode callback has already filled it in.
      outcome.encoded = true;
      return outcome;
    }
    if (image.Turned()) continue;  // the load made these lines' picture already
    const CNamedCommand* found = nullptr;
    if (IsBuiltIn(line, named, &found)) {
      // Started after the name is resolved, so the time covers only the image work.
      metrics::CPhaseTimer timer(stats, metrics::Phase::kProcess);
      outcome.code = imaging::RunCommand(image, line, context);
    } else if (!found) {
      outcome.code = protocol::kRcNamedCommandMissing;
    } else {
      metrics::CPhaseTimer timer(stats, metrics::Phase::kProcess);
      outcome.code = imaging::RunNamedCommand(image, *found, line, context);
    }
    if (outcome.code != 0) return outcome;
  }
  // Reached only when no encode line ran and nothing failed, so the code is 0; an empty text
  // leaves the line number at 0 if it yields no lines.
  return outcome;
}

}  // namespace vt4::handlers
