/*
 * Folds a chain of commands into a single Turn. LineTurn maps one parameter set to a turn, and
 * ChainTurn combines these in order with Then, expanding named steps line by line. One line that
 * is no turn makes the whole answer nullopt, while kNone is a real answer, as when rotate 90 is
 * followed by rotate 270.
 */
#include "imaging/chain_turn.h"

#include "imaging/geometry/geometry.h"
#include "language/expand.h"
#include "language/named_command.h"
#include "language/param_set.h"

namespace vt4::imaging {

std::optional<Turn> LineTurn(const language::CParamSet& line) {
  if (!line.GetString(u"layer").empty()) return std::nullopt;
  const std::u16string cmd = line.GetLowerString(u"cmd");
  if (cmd == u"rotate") {
    // Counter-clockwise, as the command turns.
    switch (RotateAngle(line)) {
      case 0:
        return Turn::kNone;
      case 90:
        return Turn::kRotate270;
      case 180:
        return Turn::kRotate180;
      case 270:
        return Turn::kRotate90;
      default:
        return std::nullopt;
    }
  }
  if (cmd == u"flip") {
    // The horizontal mirror first, as the command does.
    const Turn h = line.GetBool(u"horizontal") ? Turn::kMirror : Turn::kNone;
    // A flip with neither flag set gives kNone, which still counts as a turn.
    return imaging::Then(h, line.GetBool(u"vertical") ? Turn::kFlip : Turn::kNone);
  }
  return std::nullopt;
}

std::optional<Turn> ChainTurn(std::span<const CChainStep> steps) {
  Turn turn = Turn::kNone;
  bool any = false;
  for (const CChainStep& step : steps) {
    // A step without parameters is skipped and does not count as a line.
    if (!step.params) continue;
    if (!step.named) {
      const std::optional<Turn> t = LineTurn(*step.params);
      if (!t) return std::nullopt;
      turn = imaging::Then(turn, *t);
      any = true;
      continue;
    }
    int i = 0;
    for (;; ++i) {
      language::CParamSet line;
      // Expand fails at the first index it has no line for, which ends the loop; failing at index
      // 0 means nothing was expanded.
      if (!language::Expand(*step.named, i, *step.params, line)) break;
      const std::optional<Turn> t = LineTurn(line);
      if (!t) return std::nullopt;
      turn = imaging::Then(turn, *t);
    }
    if (i == 0) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return turn;
}

}  // namespace vt4::imaging
