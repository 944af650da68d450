// What the command reference tells of a command's parameters: the getter each is read with, its
// short name, default, bounds and one line of help. The tables sit beside the operations.
#pragma once
#include <span>
#include <string_view>

namespace vt4::imaging {

// The getter of the command language a parameter goes through.
enum class ParamType : unsigned char {
  kText,         // GetString: the value as written
  kLowerText,    // GetLowerString
  kInteger,      // GetInt, or GetIntAlias when the parameter has a short name
  kNumber,       // GetFloat
  kFlag,         // GetBool: true when the value starts with T or t
  kColour,       // GetColor: [#]RRGGBB or [#]AARRGGBB
  kDecodedText,  // GetText: percent-decoded, UTF-8 with utf8=true
};

// "text", "lower-case text", "integer", "number", "flag", "colour", "decoded text".
std::string_view ParamTypeName(ParamType type);

struct CParamInfo {
  std::string_view name;
  std::string_view alias;  // short name, read when |name| is absent; empty: none
  ParamType type = ParamType::kText;
  std::string_view default_value;  // as a command line writes it; empty: empty text or false
  std::string_view range;          // how the value is bounded; empty: not bounded
  std::string_view help;
};

// Where a command may stand.
enum class CommandScope : unsigned char {
  kAnyLine,           // a request's line or a named command's line
  kNamedCommandOnly,  // the layer commands
  kExecLine,          // "encode": the last line of an EXEC request, not an image operation
};

// One command of the reference.
struct CCommandInfo {
  std::u16string_view name;
  std::string_view help;
  std::span<const CParamInfo> params;
  CommandScope scope = CommandScope::kAnyLine;
};

}  // namespace vt4::imaging
