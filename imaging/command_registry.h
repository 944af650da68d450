// The registry of commands: every module's operation table, looked up by the pipeline, and the
// same tables read as a reference (vtimg --list, the README) and as the built-in command list
// that the command language checks names against.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/command_info.h"
#include "imaging/layers.h"
#include "imaging/operation.h"

namespace vt4::imaging {

// The operation named |name| (already lower-case) across all module tables, or null. Layer
// commands are not among them.
const COperation* FindOperation(std::u16string_view name);
// layernew, layercopy, layerblend: for named-command lines only.
const CLayerOperation* FindLayerOperation(std::u16string_view name);

// Every command a line may name: the built-in commands in the order of the built-in list (the
// EXEC-only "encode" last), then the layer commands.
std::vector<CCommandInfo> CommandReference();
std::optional<CCommandInfo> FindCommandInfo(std::u16string_view name);

// The built-in command list, comma-separated: the commands of a request's own line. Named
// commands whose names lie inside it can never be reached.
std::u16string BuiltInCommandList();

}  // namespace vt4::imaging
