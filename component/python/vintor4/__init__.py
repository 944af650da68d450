"""Late-bound objects of the vintor4 scripting component.

    import vintor4
    img = vintor4.Dispatch("Vintor4.Image")
    img.LoadFromLocal("/srv/photos/a.jpg")
    img.AddCommand("cmd=thumb&w=200")
    rv, blob = img.SaveToBlob("png", 90)      # rv 0 and the PNG bytes, or an error code

Properties and methods are found by name (GetIDsOfNames) and called through Invoke, as the
Windows scripting bindings do. Out parameters come back after the result, in order; an out
value the object left untouched (a failed save) is None. Failures of the call itself raise
com_error with the HRESULT.
"""

import ctypes
import threading
from ctypes import POINTER, byref, c_int32, c_uint16, c_uint32, c_void_p

from . import _abi
from ._abi import VARIANT

__all__ = ["Dispatch", "CDispatch", "com_error"]

_MESSAGES = {
    -2147221005: "Invalid class string",  # CO_E_CLASSSTRING
    -2147221164: "Class not registered",  # REGDB_E_CLASSNOTREG
    -2147221000: "The library of the class could not be loaded",  # CO_E_DLLNOTFOUND
    -2147220999: "The library of the class has no class factory",  # CO_E_ERRORINDLL
    -2147352573: "Member not found",  # DISP_E_MEMBERNOTFOUND
    -2147352570: "Unknown name",  # DISP_E_UNKNOWNNAME
    -2147352571: "Type mismatch",  # DISP_E_TYPEMISMATCH
    -2147352566: "Out of present range",  # DISP_E_OVERFLOW
    -2147352562: "Invalid number of parameters",  # DISP_E_BADPARAMCOUNT
    -2147352568: "Bad variable type",  # DISP_E_BADVARTYPE
    -2147352567: "Exception occurred",  # DISP_E_EXCEPTION
    -2147024882: "Not enough memory",  # E_OUTOFMEMORY
    -2147467259: "Unspecified error",  # E_FAIL
    -2147024809: "The parameter is incorrect",  # E_INVALIDARG
}


class com_error(Exception):
    """A failed call: args are (hresult, text, excepinfo, argerror) as the Windows bindings
    give them; excepinfo is (wCode, source, description, helpfile, helpcontext, scode) or
    None, argerror the position of the offending argument or None."""

    def __init__(self, hresult, excepinfo=None, argerror=None):
        text = _MESSAGES.get(hresult, "HRESULT 0x%08X" % (hresult & 0xFFFFFFFF))
        super().__init__(hresult, text, excepinfo, argerror)
        self.hresult = hresult
        self.strerror = text
        self.excepinfo = excepinfo
        self.argerror = argerror

    def __str__(self):
        s = "(0x%08X) %s" % (self.hresult & 0xFFFFFFFF, self.strerror)
        if self.excepinfo:
            s += ": scode 0x%08X" % (self.excepinfo[5] & 0xFFFFFFFF)
        if self.argerror is not None:
            s += " (argument %d)" % self.argerror
        return s


def _check(hr):
    if hr < 0:
        raise com_error(hr)
    return hr


# ---- Python values and VARIANTs -----------------------------------------------------------

def _to_variant(rt, value, v):
    """Fills an empty VARIANT from a Python value; what it allocates VariantClear frees."""
    if value is None:
        v.vt = _abi.VT_EMPTY
    elif isinstance(value, bool):
        v.vt = _abi.VT_BOOL
        v.v.iVal = -1 if value else 0
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            v.vt = _abi.VT_I4
            v.v.lVal = value
        else:
            v.vt = _abi.VT_R8
            v.v.dblVal = float(value)
    elif isinstance(value, float):
        v.vt = _abi.VT_R8
        v.v.dblVal = value
    elif isinstance(value, str):
        v.v.ptr = rt.bstr(value)
        v.vt = _abi.VT_BSTR
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        sa = rt.SafeArrayCreateVector(_abi.VT_UI1, 0, len(data))
        if not sa:
            raise MemoryError("no memory for a byte array")
        if data:
            ctypes.memmove(sa.contents.pvData, data, len(data))
        v.v.ptr = ctypes.cast(sa, c_void_p).value
        v.vt = _abi.VT_ARRAY | _abi.VT_UI1
    elif isinstance(value, CDispatch):
        value._caller.add_ref()
        v.v.ptr = value._caller.ptr
        v.vt = _abi.VT_DISPATCH
    else:
        raise TypeError("no VARIANT form for %s" % type(value).__name__)


def _from_variant(rt, v):
    vt = v.vt
    if vt & _abi.VT_BYREF:
        inner = ctypes.cast(v.v.ptr, POINTER(VARIANT)).contents if vt == (
            _abi.VT_BYREF | _abi.VT_VARIANT) else None
        return _from_variant(rt, inner) if inner is not None else None
    if vt in (_abi.VT_EMPTY, _abi.VT_NULL):
        return None
    if vt == _abi.VT_BOOL:
        return v.v.iVal != 0
    if vt in (_abi.VT_I1,):
        return ctypes.c_int8(v.v.bVal).value
    if vt == _abi.VT_UI1:
        return v.v.bVal
    if vt == _abi.VT_I2:
        return v.v.iVal
    if vt == _abi.VT_UI2:
        return v.v.uiVal
    if vt in (_abi.VT_I4, _abi.VT_INT, _abi.VT_ERROR):
        return v.v.lVal
    if vt in (_abi.VT_UI4, _abi.VT_UINT):
        return v.v.ulVal
    if vt in (_abi.VT_I8, _abi.VT_UI8):
        return v.v.llVal if vt == _abi.VT_I8 else v.v.llVal & (2**64 - 1)
    if vt == _abi.VT_R4:
        return v.v.fltVal
    if vt == _abi.VT_R8:
        return v.v.dblVal
    if vt == _abi.VT_BSTR:
        return rt.bstr_text(v.v.ptr)
    if vt == _abi.VT_ARRAY | _abi.VT_UI1:
        if not v.v.ptr:
            return b""
        sa = ctypes.cast(v.v.ptr, POINTER(_abi.SAFEARRAY)).contents
        n = sa.rgsabound[0].cElements
        return ctypes.string_at(sa.pvData, n) if n else b""
    if vt == _abi.VT_DISPATCH:
        if not v.v.ptr:
            return None
        caller = _abi.VtableCaller(v.v.ptr)
        caller.add_ref()
        return CDispatch(c_void_p(v.v.ptr), None)
    raise TypeError("VARIANT type %d has no Python form here" % vt)


# ---- Late-bound objects -------------------------------------------------------------------

class _Member:
    __slots__ = ("name", "invkind", "params")

    def __init__(self, name, invkind, params):
        self.name = name
        self.invkind = invkind
        self.params = params  # [(vt, flags, name)]

    def in_count(self):
        return sum(1 for _, f, _ in self.params if not f & _abi.PARAMFLAG_FOUT)

    def arg_count(self):
        return sum(1 for _, f, _ in self.params if not f & _abi.PARAMFLAG_FRETVAL)


class CDispatch:
    """An IDispatch pointer with attribute access by name. Calls on one object are taken one
    at a time, as the object's apartment would take them: a save releases the interpreter
    lock while it waits for the service, and another thread must not change the object
    meanwhile."""

    def __init__(self, ptr, progid):
        d = object.__setattr__
        d(self, "_lock", threading.Lock())
        d(self, "_rt", _abi.runtime())
        d(self, "_caller", _abi.VtableCaller(ptr.value if isinstance(ptr, c_void_p) else ptr))
        d(self, "_progid", progid)
        d(self, "_ids", {})
        d(self, "_members", self._read_type_info())

    def __del__(self):
        caller = self.__dict__.get("_caller")
        if caller is not None and caller.ptr:
            caller.release()
            caller.ptr = None

    def __repr__(self):
        return "<vintor4.CDispatch %s>" % (self._progid or "object")

    def __dir__(self):
        names = {m.name for by_kind in self._members.values() for m in by_kind.values()}
        return sorted(names)

    # The members as the object's type information describes them: {dispid: {invkind: _Member}}.
    def _read_type_info(self):
        members = {}
        c = self._caller
        count = c_uint32(0)
        if c.fn(_abi.SLOT_GETTYPEINFOCOUNT, POINTER(c_uint32))(c.ptr, byref(count)) < 0 or \
                count.value < 1:
            return members
        ti = c_void_p()
        if c.fn(_abi.SLOT_GETTYPEINFO, c_uint32, c_uint32, POINTER(c_void_p))(
                c.ptr, 0, 0, byref(ti)) < 0 or not ti.value:
            return members
        t = _abi.VtableCaller(ti.value)
        try:
            n = c_uint32(0)
            _check(t.fn(_abi.SLOT_TI_GETFUNCCOUNT, POINTER(c_uint32))(t.ptr, byref(n)))
            get_desc = t.fn(_abi.SLOT_TI_GETFUNCDESC, c_uint32, POINTER(c_void_p))
            for i in range(n.value):
                p = c_void_p()
                _check(get_desc(t.ptr, i, byref(p)))
                m = ctypes.cast(p, POINTER(_abi.MEMBERDESC)).contents
                params = [(m.params[k].vt, m.params[k].flags, _abi.read_utf16z(m.params[k].name))
                          for k in range(m.cParams)]
                members.setdefault(m.memid, {})[m.invkind] = _Member(
                    _abi.read_utf16z(m.name), m.invkind, params)
        finally:
            t.release()
        return members

    def _dispid(self, name):
        key = name.lower()
        dispid = self._ids.get(key)
        if dispid is None:
            c = self._caller
            text = _abi.utf16_buffer(name)
            names = (c_void_p * 1)(ctypes.cast(text, c_void_p).value)
            out = c_int32(-1)
            hr = c.fn(_abi.SLOT_GETIDSOFNAMES, POINTER(_abi.GUID), POINTER(c_void_p), c_uint32,
                      c_uint32, POINTER(c_int32))(c.ptr, byref(_abi.IID_NULL), names, 1, 0,
                                                  byref(out))
            if hr == _abi.DISP_E_UNKNOWNNAME:
                raise AttributeError("%s.%s" % (self._progid or "object", name))
            _check(hr)
            dispid = out.value
            self._ids[key] = dispid
        return dispid

    def _invoke(self, dispid, flags, args, member):
        with self._lock:
            return self._invoke_locked(dispid, flags, args, member)

    def _invoke_locked(self, dispid, flags, args, member):
        """One Invoke. |member| (or None without type information) tells which parameters are
        out parameters: the binding passes those by reference and returns them after the
        result."""
        rt = self._rt
        args = list(args)
        outs = []
        named_outs = member is not None and len(args) == member.arg_count() and \
            member.arg_count() != member.in_count()
        if member is not None and (len(args) == member.in_count() or named_outs):
            # Out parameters are supplied here; values a script put in their places are only
            # placeholders.
            full, it = [], iter(args)
            for vt, f, _ in member.params:
                if f & _abi.PARAMFLAG_FRETVAL:
                    continue
                if f & _abi.PARAMFLAG_FOUT:
                    cell = VARIANT()
                    outs.append(cell)
                    full.append(cell)
                    if named_outs:
                        next(it)
                else:
                    full.append(next(it))
            args = full
        n = len(args)
        rgvarg = (VARIANT * max(n, 1))()
        named = (c_int32 * 1)(_abi.DISPID_PROPERTYPUT)
        try:
            for i, a in enumerate(args):
                slot = rgvarg[n - 1 - i]
                if isinstance(a, VARIANT):
                    slot.vt = _abi.VT_BYREF | _abi.VT_VARIANT
                    slot.v.ptr = ctypes.addressof(a)
                else:
                    _to_variant(rt, a, slot)
            params = _abi.DISPPARAMS(rgvarg, named if flags & _abi.DISPATCH_PROPERTYPUT else None,
                                     n, 1 if flags & _abi.DISPATCH_PROPERTYPUT else 0)
            result = VARIANT()
            excep = _abi.EXCEPINFO()
            argerr = c_uint32(0xFFFFFFFF)
            c = self._caller
            hr = c.fn(_abi.SLOT_INVOKE, c_int32, POINTER(_abi.GUID), c_uint32, c_uint16,
                      POINTER(_abi.DISPPARAMS), POINTER(VARIANT), POINTER(_abi.EXCEPINFO),
                      POINTER(c_uint32))(c.ptr, dispid, byref(_abi.IID_NULL), 0, flags,
                                         byref(params), byref(result), byref(excep),
                                         byref(argerr))
            if hr < 0:
                info = None
                if hr == _abi.DISP_E_EXCEPTION:
                    info = (excep.wCode, rt.bstr_text(excep.bstrSource),
                            rt.bstr_text(excep.bstrDescription), rt.bstr_text(excep.bstrHelpFile),
                            excep.dwHelpContext, excep.scode)
                    for s in (excep.bstrSource, excep.bstrDescription, excep.bstrHelpFile):
                        rt.SysFreeString(s)
                position = None
                if argerr.value != 0xFFFFFFFF:
                    position = n - 1 - argerr.value
                raise com_error(hr, info, position)
            try:
                value = _from_variant(rt, result)
                out_values = [_from_variant(rt, o) for o in outs]
            finally:
                rt.VariantClear(byref(result))
        finally:
            for i in range(n):
                rt.VariantClear(byref(rgvarg[i]))
            for o in outs:
                rt.VariantClear(byref(o))
        has_retval = member is None or any(f & _abi.PARAMFLAG_FRETVAL for _, f, _ in member.params)
        if not out_values:
            return value
        return tuple(([value] if has_retval else []) + out_values)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        dispid = self._dispid(name)
        kinds = self._members.get(dispid, {})
        func = kinds.get(_abi.INVOKE_FUNC)
        get = kinds.get(_abi.INVOKE_PROPERTYGET)
        if func is None and get is not None and get.in_count() == 0:
            return self._invoke(dispid, _abi.DISPATCH_PROPERTYGET, (), get)
        if func is None and get is None:
            # Without type information: a method call that may also be a property get.
            def call(*args):
                return self._invoke(dispid, _abi.DISPATCH_METHOD | _abi.DISPATCH_PROPERTYGET,
                                    args, None)
            return call

        def method(*args):
            return self._invoke(dispid, _abi.DISPATCH_METHOD, args, func)
        method.__name__ = func.name
        return method

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        dispid = self._dispid(name)
        put = self._members.get(dispid, {}).get(_abi.INVOKE_PROPERTYPUT)
        self._invoke(dispid, _abi.DISPATCH_PROPERTYPUT, (value,), put)

    def Invoke(self, dispid, flags, *args):
        """Raw Invoke by DISPID and flags, for callers who know the member table."""
        kinds = self._members.get(dispid, {})
        member = None
        if flags & _abi.DISPATCH_PROPERTYPUT:
            member = kinds.get(_abi.INVOKE_PROPERTYPUT)
        elif flags & _abi.DISPATCH_METHOD:
            member = kinds.get(_abi.INVOKE_FUNC)
        elif flags & _abi.DISPATCH_PROPERTYGET:
            member = kinds.get(_abi.INVOKE_PROPERTYGET)
        return self._invoke(dispid, flags, args, member)


def Dispatch(name):
    """Creates an object by its ProgID ("Vintor4.Image", "Vintor4.Image.1") or by its braced
    CLSID, through the registry, and returns it late-bound."""
    rt = _abi.runtime()
    clsid = _abi.GUID()
    text = _abi.utf16_buffer(name)
    if name.startswith("{"):
        _check(rt.CLSIDFromString(text, byref(clsid)))
    else:
        _check(rt.CLSIDFromProgID(text, byref(clsid)))
    ptr = c_void_p()
    _check(rt.CoCreateInstance(byref(clsid), None, _abi.CLSCTX_INPROC_SERVER,
                               byref(_abi.IID_IDispatch), byref(ptr)))
    return CDispatch(ptr, name)
