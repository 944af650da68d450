// Late binding over a member table: GetIDsOfNames and Invoke as every dispatch interface of
// ours answers them, and the type information that hands the same rows to callers. Wrong
// DISPIDs, flags, argument counts and VARIANT types give the usual DISP_E_* results and never
// reach a member.
#pragma once
#include <span>

#include "component/com/com_types.h"

namespace vt4::component {

// The rows of one dispatch interface, in vtable order.
struct VtInterfaceDesc {
  const IID* iid;
  const OLECHAR* name;
  const OLECHAR* help;
  std::span<const VtMemberDesc> members;
};

// Member names without regard to ASCII case; further names are the member's parameter names,
// given their positions as DISPIDs. Unknown names get DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
HRESULT TableGetIDsOfNames(const VtInterfaceDesc& desc, const IID& riid, OLECHAR** names,
                           UINT count, DISPID* ids);

// Finds the row by DISPID and flags, checks the named arguments and the count, converts every
// in-argument to its declared type, calls the row with |self| and puts the retval into
// |result|. A member's own failure comes back as DISP_E_EXCEPTION with its code in |excep|
// (or as itself when |excep| is null).
HRESULT TableInvoke(const VtInterfaceDesc& desc, IUnknown* self, DISPID id, const IID& riid,
                    WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                    UINT* arg_err);

// Converts one argument (references followed once) to VT_BSTR, VT_I4, VT_UI2 or VT_BOOL into
// |out|, which the caller clears. Integers reach VT_BOOL unchanged when they fit 16 bits, so
// that the member's own rule decides what counts as true.
HRESULT CoerceArgument(const VARIANT& arg, VARTYPE to, VARIANT* out);

// A fresh type information object over |desc| (reference count 1). It holds a reference on
// |owner|, the object whose module keeps the rows.
HRESULT CreateTableTypeInfo(const VtInterfaceDesc& desc, IUnknown* owner, ITypeInfo** out);

}  // namespace vt4::component
