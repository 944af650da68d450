// What a chain of quarter turns and flips amounts to, so that a JPEG can be turned without
// decoding it (CBaseImage::SetLosslessTurn).
#pragma once
#include <optional>
#include <span>

#include "imaging/codecs/orientation.h"
#include "imaging/pipeline.h"

namespace vt4::language {
class CParamSet;
}  // namespace vt4::language

namespace vt4::imaging {

// One line: rotate by a multiple of 90 degrees, or flip; nullopt for anything else (another
// command, a free angle, a line aimed at a layer).
std::optional<imaging::Turn> LineTurn(const language::CParamSet& line);

// The whole chain in the order the handler runs it (named commands expanded): nullopt when
// any line is no turn, when a named command has no lines (the run would fail), or when the
// chain has no line at all.
std::optional<imaging::Turn> ChainTurn(std::span<const CChainStep> steps);

}  // namespace vt4::imaging
