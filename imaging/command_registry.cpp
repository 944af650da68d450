/*
 * Turns five module tables into a name lookup and an ordered command reference. FindOperation
 * walks the tables directly, while CommandReference and BuiltInCommandList go through Listed(),
 * which adds "encode" and sorts by position. Layer operations stay in their own table, with their
 * own lookup, and join the rest in CommandReference alone. The lists are built anew on each call,
 * so there is no cache to keep in step with the tables.
 */
#include "imaging/command_registry.h"

#include <algorithm>
#include <array>
#include <span>

namespace vt4::imaging {

namespace {

using Table = std::span<const COperation> (*)();
// Functions are stored instead of spans, so a table is fetched when a lookup runs, not while this
// array is initialised. If two tables held the same name, the earlier one here would win in
// FindOperation.
constexpr std::array<Table, 5> kTables = {GeometryOperations, ColourOperations, FilterOperations,
                                          TextOperations, FrameOperations};

// "encode" ends an EXEC request and is handled there, before any pipeline; it is in the
// built-in list all the same, so a file encode.vtcmd is never looked for.
constexpr CParamInfo kEncodeParams[] = {
    {"quality", "", ParamType::kInteger, "ImageJpegQuality", "0..100",
     "encoder quality (JPEG; WebP and AVIF on the same scale, defaults ImageWebpQuality and "
     "ImageAvifQuality)"},
    {"path", "", ParamType::kText, "", "",
     "save to this path on the service machine and answer the path"},
    {"format", "", ParamType::kLowerText, "", "jpg, jpeg, png, bmp, webp, avif",
     "without path: the format of the bytes answered"},
    {"lossless", "", ParamType::kFlag, "", "", "WebP: keep every pixel exactly"},
};
constexpr int kEncodeListPosition = 22;
constexpr CCommandInfo kEncode = {u"encode", "encode the result: the last line of an EXEC request",
                                  kEncodeParams, CommandScope::kExecLine};

struct CListed {
  CCommandInfo info;
  int position;
};

// The built-in commands in list order; a stable sort keeps table order for equal places.
std::vector<CListed> Listed() {
  std::vector<CListed> out;
  for (Table table : kTables)
    for (const COperation& op : table())
      out.push_back({{op.name, op.help, op.params, CommandScope::kAnyLine}, op.list_position});
  // Added after the tables, so the stable sort puts it behind any operation that has the same
  // position.
  out.push_back({kEncode, kEncodeListPosition});
  std::stable_sort(out.begin(), out.end(),
                   [](const CListed& a, const CListed& b) { return a.position < b.position; });
  return out;
}

}  // namespace

std::string_view ParamTypeName(ParamType type) {
  switch (type) {
    case ParamType::kText:
      return "text";
    case ParamType::kLowerText:
      return "lower-case text";
    case ParamType::kInteger:
      return "integer";
    case ParamType::kNumber:
      return "number";
    case ParamType::kFlag:
      return "flag";
    case ParamType::kColour:
      return "colour";
    case ParamType::kDecodedText:
      return "decoded text";
  }
  // Reached by a value outside the enumerators; with no default label, compilers can warn when a
  // new type lacks a case.
  return "text";
}

const COperation* FindOperation(std::u16string_view name) {
  for (Table table : kTables)
    for (const COperation& op : table())
      if (op.name == name) return &op;
  return nullptr;
}

const CLayerOperation* FindLayerOperation(std::u16string_view name) {
  for (const CLayerOperation& op : LayerOperations())
    if (op.name == name) return &op;
  return nullptr;
}

std::vector<CCommandInfo> CommandReference() {
  std::vector<CCommandInfo> out;
  for (const CListed& c : Listed()) out.push_back(c.info);
  for (const CLayerOperation& op : LayerOperations())
    out.push_back({op.name, op.help, op.params, CommandScope::kNamedCommandOnly});
  return out;
}

// Returns a copy because the vector searched is a temporary; a pointer into it would dangle.
// Unlike FindOperation, this search also covers the "encode" entry and the layer commands.
std::optional<CCommandInfo> FindCommandInfo(std::u16string_view name) {
  for (const CCommandInfo& c : CommandReference())
    if (c.name == name) return c;
  return std::nullopt;
}

std::u16string BuiltInCommandList() {
  std::u16string out;
  for (const CListed& c : Listed()) {
    if (!out.empty()) out += u',';
    out += c.info.name;
  }
  return out;
}

}  // namespace vt4::imaging
