// Placeholder expansion: one line of a named command with every <%name%> in its values
// replaced by the request's raw value of that parameter.
#pragma once
#include "language/named_command.h"
#include "language/param_set.h"

namespace vt4::language {

// False when |index| is outside 0..count-1 (|out| untouched). Otherwise fills |out| (passed in
// empty) with line |index| expanded. Inserted text is never searched again, so expansion ends
// for every input.
bool Expand(const CNamedCommand& named, int index, const CParamSet& request, CParamSet& out);

}  // namespace vt4::language
