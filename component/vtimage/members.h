// The one definition of IVtImage's members: names, DISPIDs, vtable slots, parameter kinds and
// help strings. Invoke, GetIDsOfNames, the type information, the type library file and the
// Python binding all read these rows.
#pragma once
#include "component/com/dispatch.h"
#include "component/com/typelib.h"

namespace vt4::component {

const VtInterfaceDesc& VtImageInterface();
const VtTypeLibDesc& Vintorcom4TypeLibrary();

}  // namespace vt4::component
