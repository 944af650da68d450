"""The C ABI of our COM-like layer, seen through ctypes.

libvt4com.so gives the automation values' functions and object creation; objects are called
through their vtables (slot numbers below), exactly as any C caller would call them. ctypes
was chosen over a CPython extension so that nothing here is compiled against one Python
version: the same files run on every python3 the system has.
"""

import ctypes
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, c_double, c_int16, c_int32, c_int64,
                    c_uint8, c_uint16, c_uint32, c_void_p)

HRESULT = c_int32

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8 = 0, 1, 2, 3, 4, 5
VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN = 8, 9, 10, 11, 12, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_ARRAY, VT_BYREF = 0x2000, 0x4000

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT = 1, 2, 4
PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FRETVAL = 1, 2, 8
CLSCTX_INPROC_SERVER = 1

# Vtable slots.
SLOT_QUERYINTERFACE, SLOT_ADDREF, SLOT_RELEASE = 0, 1, 2
SLOT_GETTYPEINFOCOUNT, SLOT_GETTYPEINFO, SLOT_GETIDSOFNAMES, SLOT_INVOKE = 3, 4, 5, 6
SLOT_TI_GETFUNCCOUNT, SLOT_TI_GETFUNCDESC = 4, 5

DISP_E_EXCEPTION = -2147352567  # 0x80020009
DISP_E_UNKNOWNNAME = -2147352570  # 0x80020006
DISP_E_MEMBERNOTFOUND = -2147352573  # 0x80020003


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16),
                ("Data4", c_uint8 * 8)]


def make_guid(text):
    """A GUID from its braced text form."""
    h = text.strip("{}").replace("-", "")
    b = bytes.fromhex(h)
    return GUID(int.from_bytes(b[0:4], "big"), int.from_bytes(b[4:6], "big"),
                int.from_bytes(b[6:8], "big"), (c_uint8 * 8)(*b[8:16]))


IID_NULL = GUID()
IID_IDispatch = make_guid("{00020400-0000-0000-C000-000000000046}")


class _Record(Structure):
    _fields_ = [("pvRecord", c_void_p), ("pRecInfo", c_void_p)]


class _Value(Union):
    _fields_ = [("llVal", c_int64), ("lVal", c_int32), ("ulVal", c_uint32), ("iVal", c_int16),
                ("uiVal", c_uint16), ("bVal", c_uint8), ("dblVal", c_double),
                ("fltVal", ctypes.c_float), ("ptr", c_void_p), ("rec", _Record)]


class VARIANT(Structure):
    _fields_ = [("vt", c_uint16), ("wReserved1", c_uint16), ("wReserved2", c_uint16),
                ("wReserved3", c_uint16), ("v", _Value)]


assert ctypes.sizeof(VARIANT) == 24


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)),
                ("cArgs", c_uint32), ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    _fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p),
                ("bstrDescription", c_void_p), ("bstrHelpFile", c_void_p),
                ("dwHelpContext", c_uint32), ("pvReserved", c_void_p),
                ("pfnDeferredFillIn", c_void_p), ("scode", c_int32)]


class SAFEARRAYBOUND(Structure):
    _fields_ = [("cElements", c_uint32), ("lLbound", c_int32)]


class SAFEARRAY(Structure):
    _fields_ = [("cDims", c_uint16), ("fFeatures", c_uint16), ("cbElements", c_uint32),
                ("cLocks", c_uint32), ("pvData", c_void_p), ("rgsabound", SAFEARRAYBOUND * 1)]


class PARAMDESC(Structure):
    _fields_ = [("name", c_void_p), ("vt", c_uint16), ("flags", c_uint16)]


class MEMBERDESC(Structure):
    _fields_ = [("memid", c_int32), ("invkind", c_uint16), ("cParams", c_uint16),
                ("name", c_void_p), ("help", c_void_p), ("params", POINTER(PARAMDESC)),
                ("vtableSlot", c_uint32), ("call", c_void_p)]


def utf16_buffer(text):
    """A zero-terminated UTF-16 copy of a Python string (OLECHAR*)."""
    return ctypes.create_string_buffer(text.encode("utf-16-le", "surrogatepass") + b"\0\0")


def read_utf16z(address):
    """The zero-terminated UTF-16 text at an address."""
    if not address:
        return ""
    units = []
    p = ctypes.cast(address, POINTER(c_uint16))
    i = 0
    while p[i]:
        units.append(p[i])
        i += 1
    return b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "replace")


class Runtime:
    """libvt4com.so with the argument types of the functions the binding uses."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.path = path

        def fn(name, restype, *argtypes):
            f = getattr(lib, name)
            f.restype = restype
            f.argtypes = list(argtypes)
            return f

        self.SysAllocStringLen = fn("SysAllocStringLen", c_void_p, c_void_p, c_uint32)
        self.SysFreeString = fn("SysFreeString", None, c_void_p)
        self.SysStringLen = fn("SysStringLen", c_uint32, c_void_p)
        self.VariantInit = fn("VariantInit", None, POINTER(VARIANT))
        self.VariantClear = fn("VariantClear", HRESULT, POINTER(VARIANT))
        self.SafeArrayCreateVector = fn("SafeArrayCreateVector", POINTER(SAFEARRAY), c_uint16,
                                        c_int32, c_uint32)
        self.SafeArrayGetVartype = fn("SafeArrayGetVartype", HRESULT, POINTER(SAFEARRAY),
                                      POINTER(c_uint16))
        self.CLSIDFromProgID = fn("CLSIDFromProgID", HRESULT, c_void_p, POINTER(GUID))
        self.CLSIDFromString = fn("CLSIDFromString", HRESULT, c_void_p, POINTER(GUID))
        self.CoCreateInstance = fn("CoCreateInstance", HRESULT, POINTER(GUID), c_void_p,
                                   c_uint32, POINTER(GUID), POINTER(c_void_p))

    def bstr(self, text):
        data = text.encode("utf-16-le", "surrogatepass")
        s = self.SysAllocStringLen(data, len(data) // 2)
        if not s:
            raise MemoryError("no memory for a BSTR")
        return s

    def bstr_text(self, s):
        if not s:
            return ""
        n = self.SysStringLen(s)
        return ctypes.string_at(s, n * 2).decode("utf-16-le", "surrogatepass")


_runtime = None


def runtime():
    """Loads libvt4com.so once: $VINTOR4_COM_RUNTIME, then the copy beside this package (as the
    installer puts it), then the loader's own search path."""
    global _runtime
    if _runtime is None:
        here = os.path.dirname(os.path.abspath(__file__))
        candidates = [os.environ.get("VINTOR4_COM_RUNTIME"), os.path.join(here, "libvt4com.so"),
                      "libvt4com.so"]
        errors = []
        for c in candidates:
            if not c or (os.sep in c and not os.path.exists(c)):
                continue
            try:
                _runtime = Runtime(c)
                break
            except OSError as e:
                errors.append(str(e))
        if _runtime is None:
            raise OSError("libvt4com.so not found (set VINTOR4_COM_RUNTIME): " +
                          "; ".join(errors))
    return _runtime


class VtableCaller:
    """Calls one object's vtable slots; prototypes are made once per signature."""

    _prototypes = {}

    def __init__(self, ptr):
        self.ptr = ptr
        self.vtbl = ctypes.cast(ptr, POINTER(POINTER(c_void_p)))[0]
        self._fns = {}

    def fn(self, slot, *argtypes):
        key = (slot, argtypes)
        f = self._fns.get(key)
        if f is None:
            proto = self._prototypes.get(argtypes)
            if proto is None:
                proto = CFUNCTYPE(HRESULT, c_void_p, *argtypes)
                self._prototypes[argtypes] = proto
            f = proto(self.vtbl[slot])
            self._fns[key] = f
        return f

    def add_ref(self):
        return self.fn(SLOT_ADDREF)(self.ptr)

    def release(self):
        return self.fn(SLOT_RELEASE)(self.ptr)

