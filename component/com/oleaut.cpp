/*
 * Allocates, copies and frees the automation values, and converts GUIDs to and from text. Strings
 * and arrays are handed out as pointers into the middle of a larger block, with the length or
 * element type stored in front, so they must be made and freed by the functions here. VariantClear
 * and VariantCopy build on these and decide by the type field what a VARIANT owns. Array locks are
 * a plain count that blocks destruction while it is not zero.
 */
#include "component/com/oleaut.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vt4::component {
namespace {

// A BSTR block: the byte count, the units, a zero unit.
constexpr size_t kPrefix = sizeof(uint32_t);

// A SAFEARRAY block carries its element type just before the public header, where
// SafeArrayGetVartype finds it.
struct ArrayBlock {
  VARTYPE vt;
  // Fills the gap up to the header's 8-byte alignment, which the pointer in it requires on 64-bit
  // targets.
  uint16_t pad[3];
  SAFEARRAY sa;
};

// Valid only for a header that sits in an ArrayBlock; a SAFEARRAY built elsewhere has no type in
// front of it.
ArrayBlock* BlockOf(const SAFEARRAY* sa) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<uintptr_t>(sa) - offsetof(ArrayBlock, sa));
}

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
      return 8;
    default:
      return 0;  // strings, variants and interfaces are not kept in arrays here
  }
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  const size_t bytes = size_t(len) * sizeof(OLECHAR);
  // The byte count has to fit the 32-bit prefix, with room left for the prefix and the closing
  // zero.
  if (bytes > std::numeric_limits<uint32_t>::max() - kPrefix - sizeof(OLECHAR)) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const uint32_t n = uint32_t(bytes);
  std::memcpy(block, &n, kPrefix);
  auto* s = reinterpret_cast<OLECHAR*>(block + kPrefix);
  // Without a source text the units are zeroed, so a caller can reserve a string of len units and
  // fill it afterwards.
  if (text && len)
    std::memcpy(s, text, bytes);
  else
    std::memset(s, 0, bytes);
  s[len] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, UINT(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR s) {
  // The block begins at the prefix, and free needs that address rather than the text's.
  if (s) std::free(reinterpret_cast<uint8_t*>(s) - kPrefix);
}

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<uint8_t*>(s) - kPrefix, kPrefix);
  return n;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // A reference owns nothing, so it is only reset and its target is left alone.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      // A locked array keeps the VARIANT as it was, so the array can still be reached and cleared
      // after unlocking.
      if (Failed(hr)) return hr;
    } else {
      switch (v->vt) {
        case VT_BSTR:
          SysFreeString(v->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (v->punkVal) v->punkVal->Release();
          break;
        default:
          break;
      }
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  // The new value is completed in a local first, so a failed allocation returns with dst
  // untouched.
  VARIANT copy = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (src->parray) {
        HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
        if (Failed(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      // The reference is added before dst is cleared: if both hold the same object, clearing first
      // could destroy it.
      src->punkVal->AddRef();
    }
  }
  VariantClear(dst);
  *dst = copy;
  return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lower_bound, ULONG count) {
  const ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  // Keeps count times size within 32 bits: for 8-byte elements at most 536870911 are allowed.
  if (count > std::numeric_limits<uint32_t>::max() / size) return nullptr;
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
  if (!block) return nullptr;
  // One byte at least, so that an empty vector still has a data block to hand out.
  void* data = std::calloc(count ? size_t(count) * size : 1, 1);
  if (!data) {
    std::free(block);
    return nullptr;
  }
  block->vt = vt;
  SAFEARRAY* sa = &block->sa;
  sa->cDims = 1;
  sa->fFeatures = FADF_HAVEVARTYPE;
  sa->cbElements = size;
  sa->pvData = data;
  sa->rgsabound[0] = {count, lower_bound};
  return sa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
  if (!sa) return S_OK;
  if (sa->cLocks) return DISP_E_ARRAYISLOCKED;
  std::free(sa->pvData);
  std::free(BlockOf(sa));
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* sa, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!sa) return S_OK;
  // The copy is a new vector with the same type and bounds and a lock count of zero, whatever
  // locks the source has.
  SAFEARRAY* copy =
      SafeArrayCreateVector(BlockOf(sa)->vt, sa->rgsabound[0].lLbound, sa->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy->pvData, sa->pvData, size_t(sa->rgsabound[0].cElements) * sa->cbElements);
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayGetVartype(const SAFEARRAY* sa, VARTYPE* vt) {
  if (!sa || !vt) return E_INVALIDARG;
  *vt = BlockOf(sa)->vt;
  return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY* sa) { return sa ? sa->cDims : 0; }

HRESULT SafeArrayGetLBound(const SAFEARRAY* sa, UINT dim, int32_t* out) {
  if (!sa || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = sa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* sa, UINT dim, int32_t* out) {
  if (!sa || !out) return E_INVALIDARG;
  // Dimensions are counted from 1, and vectors made here have just that one.
  if (dim != 1) return DISP_E_BADINDEX;
  *out = int32_t(int64_t(sa->rgsabound[0].lLbound) + int64_t(sa->rgsabound[0].cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data) {
  if (!sa || !data) return E_INVALIDARG;
  // Each successful access needs its own unaccess; until the count is back to zero the array
  // cannot be destroyed.
  ++sa->cLocks;
  *data = sa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa) {
  if (!sa) return E_INVALIDARG;
  if (!sa->cLocks) return E_UNEXPECTED;
  --sa->cLocks;
  return S_OK;
}

int StringFromGUID2(const GUID& guid, OLECHAR* out, int size) {
  // The text has 38 units, braces and dashes included, and the closing zero makes 39. The size is
  // in units, not bytes.
  if (!out || size < 39) return 0;
  std::u16string s = GuidText(guid);
  std::memcpy(out, s.data(), s.size() * sizeof(OLECHAR));
  out[s.size()] = 0;
  return int(s.size() + 1);
}

HRESULT CLSIDFromString(const OLECHAR* text, CLSID* out) {
  if (!out) return E_INVALIDARG;
  if (!text || !ParseGuid(text, out)) {
    *out = IID_NULL;
    return CO_E_CLASSSTRING;
  }
  return S_OK;
}

}  // extern "C"

std::u16string GuidText(const GUID& g) {
  static const char kHex[] = "0123456789ABCDEF";
  std::u16string s = u"{";
  auto put = [&](uint64_t v, int digits) {
    // Takes four bits at a time from the top, so leading zeros are kept: 0x1F with four digits
    // gives 001F.
    for (int i = digits - 1; i >= 0; --i) s.push_back(char16_t(kHex[(v >> (4 * i)) & 15]));
  };
  put(g.Data1, 8);
  s.push_back(u'-');
  put(g.Data2, 4);
  s.push_back(u'-');
  put(g.Data3, 4);
  s.push_back(u'-');
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  s.push_back(u'-');
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  s.push_back(u'}');
  return s;
}

bool ParseGuid(std::u16string_view t, GUID* out) {
  // {8-4-4-4-12}
  if (t.size() != 38 || t.front() != u'{' || t.back() != u'}') return false;
  uint8_t bytes[16];
  size_t pos = 1;
  int n = 0;
  // The groups give 4, 2, 2, 2 and 6 bytes, 16 in all, each byte from two hex digits of either
  // case.
  for (int group : {8, 4, 4, 4, 12}) {
    for (int i = 0; i < group; i += 2) {
      int hi = HexValue(t[pos]), lo = HexValue(t[pos + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes[n++] = uint8_t(hi * 16 + lo);
      pos += 2;
    }
    // A dash follows each group but the last, which is the one that brings n to 16.
    if (n < 16) {
      if (t[pos] != u'-') return false;
      ++pos;
    }
  }
  GUID g{};
  // The text shows the first three fields highest byte first, so they are put together by shifts,
  // which works on any byte order. The last eight bytes are stored as written.
  g.Data1 =
      uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  g.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *out = g;
  return true;
}

// An empty view gives an allocated string of length 0, not a null one.
BSTR AllocBstr(std::u16string_view s) {
  if (s.size() > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(s.data(), UINT(s.size()));
}

std::u16string_view BstrView(BSTR s) {
  // The view takes its length from the prefix, so inner zero units are kept, and it is valid only
  // until the string is freed.
  return s ? std::u16string_view(s, SysStringLen(s)) : std::u16string_view();
}

}  // namespace vt4::component
