#include "imaging/pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "language/expand.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "imaging/command_registry.h"
#include "imaging/image.h"
#include "imaging/layers.h"
#include "imaging/raster/raster.h"
#include "imaging/raster/work_bound.h"

namespace vt4::imaging {

using language::CParamSet;

namespace {

// A request stopped by its bound answers for the bound, whatever the operation made of the
// refused bitmap: 203 over the pixel budget, 209 past the time limit.
ImageStatus Bounded(const CRunContext& context, ImageStatus st) {
  if (!context.bound) return st;
  switch (context.bound->Stopped()) {
    case imaging::CWorkBound::Stop::kPixels:
      return ImageStatus::OutOfMemory;
    case imaging::CWorkBound::Stop::kTime:
      return ImageStatus::Aborted;
    case imaging::CWorkBound::Stop::kNone:
      break;
  }
  return st;
}

// The time limit is looked at before every line; an operation's own loops look at it too.
bool OutOfTime(const CRunContext& context) { return context.bound && context.bound->Expired(); }

template <class Fn>
ImageStatus RunBounded(const CRunContext& context, Fn&& fn) {
  if (OutOfTime(context)) return ImageStatus::Aborted;
  ImageStatus st;
  {
    imaging::CWorkBound::CScope scope(context.bound);
    st = fn();
  }
  return Bounded(context, st);
}

// What a thumb/thumbnail/resize line makes from a source of |sw| x |sh|, read as the geometry
// commands read their parameters.
struct ShrinkTarget {
  int draw_width = 0, draw_height = 0;  // the picture's own size in the result
  bool pin = false;                     // the result's size follows the source's aspect
  int width = 0, height = 0;            // that size, when |pin|
};

int ReadSide(const CParamSet& p, std::u16string_view long_name, std::u16string_view short_name,
             int max) {
  return std::min(std::max(p.GetIntAlias(long_name, short_name, 0), 0), std::max(max, 0));
}

bool TargetOf(const CParamSet& line, const CRunContext& context, int64_t sw, int64_t sh,
              ShrinkTarget* t) {
  if (sw <= 0 || sh <= 0) return false;
  const std::u16string cmd = line.GetLowerString(u"cmd");
  const bool thumb = cmd == u"thumb" || cmd == u"thumbnail";
  if (!thumb && cmd != u"resize") return false;
  // A scale in percent sizes the result from the bitmap at hand.
  if (line.GetIntAlias(u"scale", u"s", 0) > 0) return false;
  const int max_w = std::max(context.max_resize_width, 0);
  const int max_h = std::max(context.max_resize_height, 0);
  const int w = ReadSide(line, u"width", u"w", max_w);
  const int h = ReadSide(line, u"height", u"h", max_h);
  if (thumb && line.GetBool(u"fit") && w > 0 && h > 0) {
    // Fitted into the box: the box is the result, the picture's part follows its aspect.
    const double k = std::min(static_cast<double>(w) / sw, static_cast<double>(h) / sh);
    t->draw_width = static_cast<int>(std::ceil(k * sw));
    t->draw_height = static_cast<int>(std::ceil(k * sh));
    t->pin = false;
    return true;
  }
  if (w <= 0 && h <= 0) return false;
  const bool no_enlarge = thumb && line.GetBool(u"noenlarge");
  int64_t tw = w, th = h;
  if (h == 0) {
    if (no_enlarge && sw < tw) tw = sw;
    th = sh * tw / sw;
  } else if (w == 0) {
    if (no_enlarge && sh < th) th = sh;
    tw = sw * th / sh;
  }
  // Written out, both sides must read back unchanged.
  if (tw <= 0 || th <= 0 || tw > max_w || th > max_h) return false;
  t->width = t->draw_width = static_cast<int>(tw);
  t->height = t->draw_height = static_cast<int>(th);
  t->pin = true;
  return true;
}

std::u16string Decimal(int v) {
  const std::string digits = std::to_string(v);
  return std::u16string(digits.begin(), digits.end());
}

// One side of |line| set to |v|, under the name its getter reads first.
void SetSide(CParamSet& line, std::u16string_view long_name, std::u16string_view short_name,
             int v) {
  if (line.Has(long_name))
    line.SetInt(long_name, v);
  else if (line.Has(short_name))
    line.SetInt(short_name, v);
  else
    line.Add(std::u16string(long_name), Decimal(v));
}

// The line as it must run on a reduced bitmap; false when it cannot (planning and running
// disagree: refused rather than answered with a different picture).
bool PinToSource(const CBaseImage& image, CParamSet& line, const CRunContext& context) {
  ShrinkTarget t;
  if (!TargetOf(line, context, image.SourceWidth(), image.SourceHeight(), &t)) return false;
  if (!t.pin) return true;
  SetSide(line, u"width", u"w", t.width);
  SetSide(line, u"height", u"h", t.height);
  return true;
}

}  // namespace

int32_t RunCommand(CBaseImage& image, const CParamSet& params, const CRunContext& context) {
  const COperation* op = FindOperation(params.GetLowerString(u"cmd"));
  if (!op) return kPipelineUnknownCommand;
  if (image.Reduced()) {
    CParamSet pinned = params;
    if (!PinToSource(image, pinned, context)) return WireCode(ImageStatus::WrongState);
    return WireCode(RunBounded(context, [&] { return op->run(image, pinned, context); }));
  }
  return WireCode(RunBounded(context, [&] { return op->run(image, params, context); }));
}

int32_t RunLines(CBaseImage& image, const LineSource& next_line, const CRunContext& context) {
  CLayerSet layers(image);
  for (int i = 0;; ++i) {
    CParamSet line;
    if (!next_line(i, line)) return i == 0 ? kPipelineUnknownCommand : kPipelineOk;
    std::u16string cmd = line.GetLowerString(u"cmd");
    CBaseImage* target = layers.Find(line.GetLowerString(u"layer"));
    if (!target) target = &image;
    ImageStatus st;
    if (const COperation* op = FindOperation(cmd)) {
      if (context.thumb_rule && (cmd == u"thumb" || cmd == u"thumbnail")) context.thumb_rule(line);
      if (target->Reduced() && !PinToSource(*target, line, context))
        return WireCode(ImageStatus::WrongState);
      st = RunBounded(context, [&] { return op->run(*target, line, context); });
    } else if (const CLayerOperation* lop = FindLayerOperation(cmd)) {
      if (image.Reduced()) return WireCode(ImageStatus::WrongState);
      st = RunBounded(context, [&] { return lop->run(layers, line, context); });
    } else {
      return kPipelineUnknownCommand;
    }
    if (st != ImageStatus::Ok) return WireCode(st);
  }
}

int32_t RunNamedCommand(CBaseImage& image, const language::CNamedCommand& named,
                        const CParamSet& request, const CRunContext& context) {
  return RunLines(
      image,
      [&](int index, CParamSet& out) { return language::Expand(named, index, request, out); },
      context);
}

bool FirstPixelLine(std::span<const CChainStep> steps, const CRunContext& context,
                    CParamSet* line) {
  for (const CChainStep& step : steps) {
    if (!step.params) continue;
    CParamSet first;
    if (step.named) {
      if (!language::Expand(*step.named, 0, *step.params, first)) continue;
    } else {
      first = *step.params;
    }
    const std::u16string cmd = first.GetLowerString(u"cmd");
    const bool layer_command = step.named && FindLayerOperation(cmd);
    if (!FindOperation(cmd) && !layer_command) continue;
    if (step.named && context.thumb_rule && (cmd == u"thumb" || cmd == u"thumbnail"))
      context.thumb_rule(first);
    *line = std::move(first);
    return true;
  }
  return false;
}

DecodeHint ShrinkHint(const CParamSet& line, const CRunContext& context, int source_width,
                      int source_height) {
  ShrinkTarget t;
  if (!TargetOf(line, context, source_width, source_height, &t)) return {};
  // Only the modes that widen their filter by the reduction average over every source pixel,
  // as the DCT scaling does; the others sample a few pixels, and would pick different ones.
  const bool resize = line.GetLowerString(u"cmd") == u"resize";
  const int mode = std::clamp(line.GetInt(u"itpmode", resize ? 2 : 7), 0, 7);
  if (mode != imaging::kModeHighQuality && mode != imaging::kModeHighQualityBilinear &&
      mode != imaging::kModeHighQualityBicubic)
    return {};
  DecodeHint hint;
  hint.min_width = 2 * t.draw_width;
  hint.min_height = 2 * t.draw_height;
  // A fit sizes the picture's part from the bitmap's own aspect; pinned lines get both sides.
  hint.exact_aspect = !t.pin;
  return hint;
}

HintPlanner ShrinkPlanner(std::span<const CChainStep> steps, const CRunContext& context) {
  CParamSet first;
  if (!FirstPixelLine(steps, context, &first)) return {};
  CRunContext limits;
  limits.max_resize_width = context.max_resize_width;
  limits.max_resize_height = context.max_resize_height;
  return
      [first = std::move(first), limits](int w, int h) { return ShrinkHint(first, limits, w, h); };
}

}  // namespace vt4::imaging
