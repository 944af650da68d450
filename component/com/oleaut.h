// The automation values' functions, exported with C linkage so that any language binds to
// them: BSTR, VARIANT, one-dimensional SAFEARRAYs of fixed-size elements, GUID text. They are
// the only owners of these blocks: whatever one module allocates another frees through them.
#pragma once
#include <string>
#include <string_view>

#include "component/com/com_types.h"

#define VT_EXPORT __attribute__((visibility("default")))

namespace vt4::component {

extern "C" {
// Null text gives a BSTR of |len| zero-filled units. Null on allocation failure or a length
// that does not fit the 32-bit prefix.
VT_EXPORT BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
VT_EXPORT BSTR SysAllocString(const OLECHAR* text);
VT_EXPORT void SysFreeString(BSTR s);
VT_EXPORT UINT SysStringLen(BSTR s);
VT_EXPORT UINT SysStringByteLen(BSTR s);

VT_EXPORT void VariantInit(VARIANT* v);
// Frees what the VARIANT owns (BSTR, array, interface reference) and leaves it VT_EMPTY.
VT_EXPORT HRESULT VariantClear(VARIANT* v);
VT_EXPORT HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);

// Vector of |count| elements of a fixed-size type (VT_UI1, VT_I2, VT_I4, VT_R8, VT_BOOL ...).
VT_EXPORT SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lower_bound, ULONG count);
VT_EXPORT HRESULT SafeArrayDestroy(SAFEARRAY* sa);
VT_EXPORT HRESULT SafeArrayCopy(const SAFEARRAY* sa, SAFEARRAY** out);
VT_EXPORT HRESULT SafeArrayGetVartype(const SAFEARRAY* sa, VARTYPE* vt);
VT_EXPORT UINT SafeArrayGetDim(const SAFEARRAY* sa);
VT_EXPORT HRESULT SafeArrayGetLBound(const SAFEARRAY* sa, UINT dim, int32_t* out);
VT_EXPORT HRESULT SafeArrayGetUBound(const SAFEARRAY* sa, UINT dim, int32_t* out);
VT_EXPORT HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data);
VT_EXPORT HRESULT SafeArrayUnaccessData(SAFEARRAY* sa);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with its zero unit: |size| must be at least 39.
// Returns the units written (39) or 0.
VT_EXPORT int StringFromGUID2(const GUID& guid, OLECHAR* out, int size);
// The braced text form; CO_E_CLASSSTRING when it is not one.
VT_EXPORT HRESULT CLSIDFromString(const OLECHAR* text, CLSID* out);
}

// C++ helpers over the same rules.
std::u16string GuidText(const GUID& guid);
bool ParseGuid(std::u16string_view text, GUID* out);
// A new BSTR with |s|; null on allocation failure.
BSTR AllocBstr(std::u16string_view s);
// The text of a BSTR (empty for null).
std::u16string_view BstrView(BSTR s);

// Owns one BSTR.
class CBstr {
 public:
  CBstr() = default;
  explicit CBstr(std::u16string_view s) : s_(AllocBstr(s)) {}
  ~CBstr() { SysFreeString(s_); }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  BSTR get() const { return s_; }
  BSTR* out() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  std::u16string_view view() const { return BstrView(s_); }

 private:
  BSTR s_ = nullptr;
};

// Owns one VARIANT and clears it.
class CVariant : public VARIANT {
 public:
  CVariant() { VariantInit(this); }
  ~CVariant() { VariantClear(this); }
  CVariant(const CVariant&) = delete;
  CVariant& operator=(const CVariant&) = delete;
};

}  // namespace vt4::component
