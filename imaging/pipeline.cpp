#include "imaging/pipeline.h"

#include <array>

#include "language/expand.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/layers.h"

namespace Vt4Image {

using Vt4Command::CParamSet;

namespace {

int32_t Code(ImageStatus st) {
  return st == ImageStatus::Ok ? kPipelineOk
                               : kPipelineImageStatusBase + static_cast<int32_t>(StatusCode(st));
}

const CLayerOperation* FindLayerOperation(std::u16string_view name) {
  for (const auto& op : LayerOperations())
    if (op.name == name) return &op;
  return nullptr;
}

}  // namespace

const COperation* FindOperation(std::u16string_view name) {
  using Table = std::span<const COperation> (*)();
  static constexpr std::array<Table, 5> kTables = {
      GeometryOperations, ColourOperations, FilterOperations, TextOperations, FrameOperations};
  for (Table table : kTables)
    for (const auto& op : table())
      if (op.name == name) return &op;
  return nullptr;
}

int32_t RunCommand(CBaseImage& image, const CParamSet& params, const CRunContext& context) {
  const COperation* op = FindOperation(params.GetLowerString(u"cmd"));
  if (!op) return kPipelineUnknownCommand;
  return Code(op->run(image, params, context));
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
      st = op->run(*target, line, context);
    } else if (const CLayerOperation* lop = FindLayerOperation(cmd)) {
      st = lop->run(layers, line, context);
    } else {
      return kPipelineUnknownCommand;
    }
    if (st != ImageStatus::Ok) return Code(st);
  }
}

int32_t RunNamedCommand(CBaseImage& image, const Vt4Command::CNamedCommand& named,
                        const CParamSet& request, const CRunContext& context) {
  return RunLines(
      image,
      [&](int index, CParamSet& out) { return Vt4Command::Expand(named, index, request, out); },
      context);
}

}  // namespace Vt4Image
