/*
 * Answers late-bound calls from a table of member rows. TableInvoke picks a row by DISPID and
 * flags, turns the caller's reversed VARIANT arguments into a call frame in declared order, calls
 * the row's function and moves its return value into the result. CoerceArgument does the
 * conversion for each in-argument: it follows a reference, rejects types that have no text or
 * number form, then goes through text or a 64-bit integer. The type information object exposes the
 * same rows without copying them, so it keeps their owner alive.
 */
#include "component/com/dispatch.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "component/com/oleaut.h"
#include "platform/text.h"

namespace vt4::component {
namespace {

bool NameEquals(const OLECHAR* a, const OLECHAR* b) {
  if (!a || !b) return false;
  std::u16string_view x(a), y(b);
  return platform::EqualsNoCaseAscii(x, y);
}

// One level of VT_BYREF followed into a by-value view (nothing owned).
HRESULT Deref(const VARIANT& a, VARIANT* v) {
  *v = a;
  // A plain value is passed on as a bitwise copy, so strings and pointers in the view still belong
  // to the argument and the view must not be cleared.
  if (!(a.vt & VT_BYREF)) return S_OK;
  if (!a.byref) return E_POINTER;
  const VARTYPE base = VARTYPE(a.vt & ~VT_BYREF);
  v->vt = base;
  switch (base) {
    case VT_VARIANT:
      *v = *a.pvarVal;
      // A reference to a reference is not followed further.
      return (v->vt & VT_BYREF) ? DISP_E_TYPEMISMATCH : S_OK;
    case VT_BSTR:
      v->bstrVal = *a.pbstrVal;
      return S_OK;
    case VT_I1:
    case VT_UI1:
      v->bVal = *a.pbVal;
      return S_OK;
    // Types of one width share a read because only the bits matter here; IntegerOf later picks the
    // signed or unsigned member by vt.
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      v->iVal = *a.piVal;
      return S_OK;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
      v->lVal = *a.plVal;
      return S_OK;
    case VT_R4:
      v->fltVal = *reinterpret_cast<float*>(a.byref);
      return S_OK;
    case VT_R8:
      v->dblVal = *a.pdblVal;
      return S_OK;
    case VT_I8:
    case VT_UI8:
      v->llVal = *reinterpret_cast<int64_t*>(a.byref);
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Separates a valid type that cannot be converted (type mismatch) from a number that is no type at
// all (bad variable type). The array bit is ignored, so an array of a listed type also counts as
// known.
bool IsKnownType(VARTYPE vt) {
  switch (vt & ~VT_ARRAY) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Rounds half to even, as automation conversions do.
HRESULT IntegerFromDouble(double d, int64_t* out) {
  // The limit lies just inside the 64-bit range of about 9.22e18, since casting a double outside
  // that range is undefined. NaN and infinities stop here too. In the default rounding mode 2.5
  // becomes 2 and 3.5 becomes 4.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return DISP_E_OVERFLOW;
  *out = int64_t(std::nearbyint(d));
  return S_OK;
}

// Text goes through a double, so 1e3 gives 1000 and 2.5 gives 2, and integers beyond 2^53 may lose
// their last digits.
HRESULT IntegerFromText(std::u16string_view t, int64_t* out) {
  std::string ascii;
  for (char16_t c : t) {
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    ascii.push_back(char(c));
  }
  size_t b = ascii.find_first_not_of(" \t"), e = ascii.find_last_not_of(" \t");
  if (b == std::string::npos) return DISP_E_TYPEMISMATCH;
  ascii = ascii.substr(b, e - b + 1);
  char* end = nullptr;
  double d = std::strtod(ascii.c_str(), &end);
  // The whole trimmed text must be a number: 12 passes, 12a does not.
  if (end != ascii.c_str() + ascii.size()) return DISP_E_TYPEMISMATCH;
  return IntegerFromDouble(d, out);
}

HRESULT IntegerOf(const VARIANT& v, int64_t* out) {
  switch (v.vt) {
    case VT_EMPTY:
      *out = 0;
      return S_OK;
    case VT_I1:
      *out = v.cVal;
      return S_OK;
    case VT_UI1:
      *out = v.bVal;
      return S_OK;
    case VT_I2:
    // VARIANT_TRUE therefore reads as -1, not 1, both as a number and as text.
    case VT_BOOL:
      *out = v.iVal;
      return S_OK;
    case VT_UI2:
      *out = v.uiVal;
      return S_OK;
    case VT_I4:
    case VT_INT:
      *out = v.lVal;
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      *out = v.ulVal;
      return S_OK;
    case VT_I8:
      *out = v.llVal;
      return S_OK;
    case VT_UI8:
      // The upper half of the unsigned range would turn negative in the signed result.
      if (uint64_t(v.llVal) > uint64_t(std::numeric_limits<int64_t>::max())) return DISP_E_OVERFLOW;
      *out = v.llVal;
      return S_OK;
    case VT_R4:
      return IntegerFromDouble(v.fltVal, out);
    case VT_R8:
      return IntegerFromDouble(v.dblVal, out);
    case VT_BSTR:
      return IntegerFromText(BstrView(v.bstrVal), out);
    default:
      return IsKnownType(v.vt) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
  }
}

// Floating values are printed directly with up to 15 significant digits, so 0.1 stays 0.1. The
// other numeric types go through IntegerOf, whose error codes pass straight to the caller.
HRESULT TextOf(const VARIANT& v, std::u16string* out) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY:
      out->clear();
      return S_OK;
    case VT_BSTR:
      *out = std::u16string(BstrView(v.bstrVal));
      return S_OK;
    case VT_R4:
    case VT_R8:
      std::snprintf(buf, sizeof buf, "%.15g", v.vt == VT_R4 ? double(v.fltVal) : v.dblVal);
      *out = platform::FromUtf8(buf);
      return S_OK;
    default: {
      int64_t n;
      HRESULT hr = IntegerOf(v, &n);
      if (Failed(hr)) return hr;
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
      *out = platform::FromUtf8(buf);
      return S_OK;
    }
  }
}

// Several rows may share a DISPID, such as the get and put of one property, so all rows are
// scanned before the flags choose. known reports that the DISPID exists even if no row suits the
// flags.
const VtMemberDesc* FindRow(const VtInterfaceDesc& desc, DISPID id, WORD flags, bool* known) {
  *known = false;
  const VtMemberDesc* func = nullptr;
  const VtMemberDesc* get = nullptr;
  const VtMemberDesc* put = nullptr;
  for (const auto& m : desc.members) {
    if (m.memid != id) continue;
    *known = true;
    if (m.invkind == INVOKE_FUNC) func = &m;
    if (m.invkind == INVOKE_PROPERTYGET) get = &m;
    if (m.invkind == INVOKE_PROPERTYPUT) put = &m;
  }
  if (flags & DISPATCH_PROPERTYPUT) return put;
  if (flags & DISPATCH_PROPERTYPUTREF) return nullptr;  // no member takes an object reference
  // Callers may set the method and get flags together when they cannot tell which is meant: a
  // method wins, and without one the property get is used.
  if ((flags & DISPATCH_METHOD) && func) return func;
  if (flags & DISPATCH_PROPERTYGET) return get;
  return nullptr;
}

// Where a retval lands until it goes into the result VARIANT.
union RetvalSlot {
  BSTR bstr;
  int32_t l;
  uint16_t ui;
  VARIANT_BOOL b;
};

// Ownership of a returned string moves into result. When the caller wants no result, the string is
// freed here, as nobody else holds it.
void StoreRetval(VARTYPE vt, RetvalSlot& slot, VARIANT* result) {
  if (!result) {
    if (vt == VT_BSTR) SysFreeString(slot.bstr);
    return;
  }
  // The old content of result is overwritten, not released, so the caller must pass one that owns
  // nothing.
  VariantInit(result);
  result->vt = vt;
  switch (vt) {
    case VT_BSTR:
      result->bstrVal = slot.bstr;
      break;
    case VT_I4:
      result->lVal = slot.l;
      break;
    case VT_UI2:
      result->uiVal = slot.ui;
      break;
    case VT_BOOL:
      result->boolVal = slot.b;
      break;
    default:
      VariantInit(result);
      break;
  }
}

// Hands out pointers into the table itself. They stay usable while this object is held, because
// its reference on owner keeps the rows' module in use.
class CTableTypeInfo final : public ITypeInfo {
 public:
  CTableTypeInfo(const VtInterfaceDesc& desc, IUnknown* owner) : desc_(desc), owner_(owner) {
    if (owner_) owner_->AddRef();
  }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IVtTypeInfo) {
      *out = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      // owner_ is read before the delete ends its life, and released last, because that release
      // may be the one that lets the rows go.
      IUnknown* owner = owner_;
      delete this;
      if (owner) owner->Release();
    }
    return n;
  }
  HRESULT GetGuid(GUID* out) override {
    if (!out) return E_POINTER;
    *out = *desc_.iid;
    return S_OK;
  }
  HRESULT GetFuncCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = UINT(desc_.members.size());
    return S_OK;
  }
  HRESULT GetFuncDesc(UINT index, const VtMemberDesc** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index >= desc_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
    *out = &desc_.members[index];
    return S_OK;
  }

 private:
  ~CTableTypeInfo() = default;
  const VtInterfaceDesc& desc_;
  IUnknown* owner_;
  // Starts at one: the creator receives the first reference without calling AddRef.
  std::atomic<ULONG> refs_{1};
};

}  // namespace

HRESULT CoerceArgument(const VARIANT& arg, VARTYPE to, VARIANT* out) {
  // out gets its type only once its value is in place, so after any failure it is still empty and
  // clearing it frees nothing.
  VariantInit(out);
  VARIANT v;
  HRESULT hr = Deref(arg, &v);
  if (Failed(hr)) return hr;
  // VT_ERROR is refused too; it is how automation callers mark an omitted optional argument, and
  // there are no defaults to fill in.
  if (v.vt == VT_NULL || (v.vt & VT_ARRAY) || v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN ||
      v.vt == VT_ERROR)
    return DISP_E_TYPEMISMATCH;
  if (!IsKnownType(v.vt)) return DISP_E_BADVARTYPE;
  if (to == VT_BSTR) {
    if (v.vt == VT_BSTR) {
      // A null BSTR stays null: members read it as the empty text.
      if (v.bstrVal) {
        // Copied by stored length, so zero units inside the text survive. The copy also lets the
        // frame free its string without touching the caller's.
        out->bstrVal = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal));
        if (!out->bstrVal) return E_OUTOFMEMORY;
      }
      out->vt = VT_BSTR;
      return S_OK;
    }
    std::u16string text;
    hr = TextOf(v, &text);
    if (Failed(hr)) return hr;
    out->bstrVal = AllocBstr(text);
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
  }
  // Each remaining target takes the same 64-bit value and then checks its own range: 70000 fits
  // VT_I4 but overflows VT_UI2, and -1 overflows VT_UI2 as well.
  int64_t n;
  hr = IntegerOf(v, &n);
  if (Failed(hr)) return hr;
  switch (to) {
    case VT_I4:
      if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        return DISP_E_OVERFLOW;
      out->lVal = int32_t(n);
      break;
    case VT_UI2:
      if (n < 0 || n > 0xFFFF) return DISP_E_OVERFLOW;
      out->uiVal = uint16_t(n);
      break;
    case VT_BOOL:
      if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max())
        return DISP_E_OVERFLOW;
      out->boolVal = VARIANT_BOOL(n);
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  out->vt = to;
  return S_OK;
}

HRESULT TableGetIDsOfNames(const VtInterfaceDesc& desc, const IID& riid, OLECHAR** names,
                           UINT count, DISPID* ids) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (!names || !ids) return E_INVALIDARG;
  // Filled in first, so a failed look-up leaves no stale value in any slot.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const VtMemberDesc* found = nullptr;
  for (const auto& m : desc.members)
    if (NameEquals(m.name, names[0])) {
      found = &m;
      break;
    }
  if (!found) return DISP_E_UNKNOWNNAME;
  ids[0] = found->memid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    for (uint16_t p = 0; p < found->cParams; ++p)
      if (NameEquals(found->params[p].name, names[i])) ids[i] = p;
    // The loop goes on after an unknown parameter name, so the caller still gets the positions of
    // the others.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TableInvoke(const VtInterfaceDesc& desc, IUnknown* self, DISPID id, const IID& riid,
                    WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                    UINT* arg_err) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!params) return E_INVALIDARG;
  bool known = false;
  const VtMemberDesc* row = FindRow(desc, id, flags, &known);
  if (!row) return DISP_E_MEMBERNOTFOUND;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  // A property put must name its new value with DISPID_PROPERTYPUT, and that one name is all it
  // may carry. Other calls are purely positional.
  if (row->invkind == INVOKE_PROPERTYPUT) {
    if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTFOUND;
  } else if (params->cNamedArgs) {
    return DISP_E_NONAMEDARGS;
  }
  // The return value is a declared parameter but is not passed by the caller, so it does not
  // count.
  UINT expected = 0;
  for (uint16_t p = 0; p < row->cParams; ++p)
    if (!(row->params[p].flags & PARAMFLAG_FRETVAL)) ++expected;
  if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;

  // Every slot is made empty before conversion starts, since the cleanup at the end clears all of
  // them even when an early argument fails.
  VtCallFrame frame;
  for (auto& v : frame.in) VariantInit(&v);
  for (auto& o : frame.out) o = nullptr;
  RetvalSlot ret{};
  VARTYPE ret_vt = VT_EMPTY;
  HRESULT hr = S_OK;
  UINT position = 0;  // declared position of the next argument
  for (uint16_t p = 0; p < row->cParams && Succeeded(hr); ++p) {
    const VtParamDesc& pd = row->params[p];
    if (pd.flags & PARAMFLAG_FRETVAL) {
      ret_vt = pd.vt;
      frame.out[p] = &ret;
      continue;
    }
    // Arguments arrive last first: with three of them, declared position 0 is rgvarg[2] and
    // position 2 is rgvarg[0]. position skips return values, so it can fall behind p.
    const UINT index = params->cArgs - 1 - position++;
    const VARIANT& arg = params->rgvarg[index];
    if (pd.flags & PARAMFLAG_FOUT) {
      // An out-argument is not converted: the member writes straight into the caller's VARIANT, so
      // it must be a non-null reference to one.
      if (arg.vt != (VT_BYREF | VT_VARIANT) || !arg.pvarVal)
        hr = DISP_E_TYPEMISMATCH;
      else
        frame.out[p] = arg.pvarVal;
    } else {
      hr = CoerceArgument(arg, pd.vt, &frame.in[p]);
    }
    // Reported as the index in rgvarg, which is the reversed order, not the declared position.
    if (Failed(hr) && arg_err) *arg_err = index;
  }
  if (Succeeded(hr)) {
    hr = row->call(self, &frame);
    if (Succeeded(hr)) {
      if (ret_vt != VT_EMPTY) StoreRetval(ret_vt, ret, result);
    } else if (excep) {
      *excep = EXCEPINFO{};
      excep->scode = hr;
      excep->bstrSource = AllocBstr(desc.name);
      hr = DISP_E_EXCEPTION;
    }
  }
  // Runs after success and failure alike; it frees the converted strings, which the member may
  // only borrow during the call.
  for (auto& v : frame.in) VariantClear(&v);
  return hr;
}

HRESULT CreateTableTypeInfo(const VtInterfaceDesc& desc, IUnknown* owner, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) CTableTypeInfo(desc, owner);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace vt4::component
