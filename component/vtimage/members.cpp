/*
 * Describes IVtImage as constant rows, each tying a DISPID and call kind to a name, a parameter
 * list, a vtable slot and a small function that makes the call. That function gets the object and
 * a VtCallFrame, takes inputs from in and result pointers from out, and so gives every member the
 * same call shape. The rows feed the interface, class and library descriptions at the end, which
 * the two accessors return. Row, parameter list and call must be kept in step by hand, as the
 * compiler does not compare them.
 */
#include "component/vtimage/members.h"

#include "component/vtimage/vt_image_iface.h"

namespace vt4::component {
namespace {

// The cast is unchecked: s has to be the IUnknown base of an IVtImage.
IVtImage* Self(IUnknown* s) { return static_cast<IVtImage*>(s); }

constexpr uint16_t kIn = PARAMFLAG_FIN;
constexpr uint16_t kOut = PARAMFLAG_FOUT;
// A return value is also an out parameter, so both flags are set and the description file shows
// "out,retval".
constexpr uint16_t kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

constexpr VtParamDesc kGetBstr[] = {{u"pVal", VT_BSTR, kRetval}};
constexpr VtParamDesc kPutBstr[] = {{u"newVal", VT_BSTR, kIn}};
constexpr VtParamDesc kGetPort[] = {{u"pVal", VT_UI2, kRetval}};
constexpr VtParamDesc kPutPort[] = {{u"newVal", VT_UI2, kIn}};
constexpr VtParamDesc kGetLong[] = {{u"pVal", VT_I4, kRetval}};
constexpr VtParamDesc kPutLong[] = {{u"newVal", VT_I4, kIn}};
constexpr VtParamDesc kGetBool[] = {{u"pVal", VT_BOOL, kRetval}};
constexpr VtParamDesc kPutBool[] = {{u"newVal", VT_BOOL, kIn}};
// Shared by LoadFromLocal and LoadFromServer, so a change here alters both.
constexpr VtParamDesc kFilePath[] = {{u"filePath", VT_BSTR, kIn}};
constexpr VtParamDesc kCapture[] = {{u"url", VT_BSTR, kIn}, {u"subParam", VT_BSTR, kIn}};
constexpr VtParamDesc kCommand[] = {{u"command", VT_BSTR, kIn}};
// Shared by SaveToLocal and SaveToServer. The positions 0, 1 and 2 are the indexes their rows use
// in the call frame.
constexpr VtParamDesc kSavePath[] = {
    {u"filePath", VT_BSTR, kIn}, {u"quality", VT_I4, kIn}, {u"retVal", VT_I4, kRetval}};
constexpr VtParamDesc kSaveBlob[] = {{u"fileExt", VT_BSTR, kIn},
                                     {u"quality", VT_I4, kIn},
                                     {u"blob", VT_VARIANT, kOut},
                                     {u"retVal", VT_I4, kRetval}};
constexpr VtParamDesc kSaveBase64[] = {{u"fileExt", VT_BSTR, kIn},
                                       {u"quality", VT_I4, kIn},
                                       {u"base64", VT_VARIANT, kOut},
                                       {u"retVal", VT_I4, kRetval}};

// Here i is the position in the whole parameter list, not among the out parameters. T must fit the
// VARTYPE listed there, since the cast checks nothing.
template <typename T>
T* Out(VtCallFrame* f, int i) {
  return static_cast<T*>(f->out[i]);
}

// The get and put of a property share one DISPID and differ in kind. The third field must equal
// the length of the parameter list, because Params loops by it. Slots begin at 7 since a dual
// interface has 0 to 6 taken by the three IUnknown and four IDispatch methods; they have to follow
// the declaration order of IVtImage.
const VtMemberDesc kMembers[] = {
    {1, INVOKE_PROPERTYGET, 1, u"ServerName", u"속성 ServerName", kGetBstr, 7,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->get_ServerName(Out<BSTR>(f, 0)); }},
    {1, INVOKE_PROPERTYPUT, 1, u"ServerName", u"속성 ServerName", kPutBstr, 8,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->put_ServerName(f->in[0].bstrVal); }},
    {2, INVOKE_PROPERTYGET, 1, u"ServerPort", u"속성 ServerPort", kGetPort, 9,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->get_ServerPort(Out<uint16_t>(f, 0)); }},
    {2, INVOKE_PROPERTYPUT, 1, u"ServerPort", u"속성 ServerPort", kPutPort, 10,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->put_ServerPort(f->in[0].uiVal); }},
    {3, INVOKE_PROPERTYGET, 1, u"ServerTimeout", u"속성 ServerTimeout", kGetLong, 11,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->get_ServerTimeout(Out<int32_t>(f, 0)); }},
    {3, INVOKE_PROPERTYPUT, 1, u"ServerTimeout", u"속성 ServerTimeout", kPutLong, 12,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->put_ServerTimeout(f->in[0].lVal); }},
    {4, INVOKE_PROPERTYGET, 1, u"SaveMetadata", u"속성 SaveMetadata", kGetBool, 13,
     [](IUnknown* s, VtCallFrame* f) {
       // VARIANT_BOOL is 16 bits wide, so a pointer to bool or int32_t would have the wrong size.
       return Self(s)->get_SaveMetadata(Out<VARIANT_BOOL>(f, 0));
     }},
    {4, INVOKE_PROPERTYPUT, 1, u"SaveMetadata", u"속성 SaveMetadata", kPutBool, 14,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->put_SaveMetadata(f->in[0].boolVal); }},
    {5, INVOKE_FUNC, 1, u"LoadFromLocal", u"메서드 LoadFromLocal", kFilePath, 15,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->LoadFromLocal(f->in[0].bstrVal); }},
    {6, INVOKE_FUNC, 1, u"LoadFromServer", u"메서드 LoadFromServer", kFilePath, 16,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->LoadFromServer(f->in[0].bstrVal); }},
    {7, INVOKE_FUNC, 2, u"LoadFromCaptureUrl", u"메서드 LoadFromCaptureUrl", kCapture, 17,
     [](IUnknown* s, VtCallFrame* f) {
       return Self(s)->LoadFromCaptureUrl(f->in[0].bstrVal, f->in[1].bstrVal);
     }},
    {8, INVOKE_FUNC, 1, u"AddCommand", u"메서드 AddCommand", kCommand, 18,
     [](IUnknown* s, VtCallFrame* f) { return Self(s)->AddCommand(f->in[0].bstrVal); }},
    {9, INVOKE_FUNC, 0, u"ResetCommand", u"메서드 ResetCommand", nullptr, 19,
     [](IUnknown* s, VtCallFrame*) { return Self(s)->ResetCommand(); }},
    {10, INVOKE_FUNC, 3, u"SaveToLocal", u"메서드 SaveToLocal", kSavePath, 20,
     [](IUnknown* s, VtCallFrame* f) {
       return Self(s)->SaveToLocal(f->in[0].bstrVal, f->in[1].lVal, Out<int32_t>(f, 2));
     }},
    {11, INVOKE_FUNC, 4, u"SaveToBlob", u"메서드 SaveToBlob", kSaveBlob, 21,
     [](IUnknown* s, VtCallFrame* f) {
       // Two results: the VARIANT is parameter 2 and the number parameter 3, so out[0] and out[1]
       // stay unused.
       return Self(s)->SaveToBlob(f->in[0].bstrVal, f->in[1].lVal, Out<VARIANT>(f, 2),
                                  Out<int32_t>(f, 3));
     }},
    {12, INVOKE_FUNC, 4, u"SaveToBase64", u"메서드 SaveToBase64", kSaveBase64, 22,
     [](IUnknown* s, VtCallFrame* f) {
       return Self(s)->SaveToBase64(f->in[0].bstrVal, f->in[1].lVal, Out<VARIANT>(f, 2),
                                    Out<int32_t>(f, 3));
     }},
    {13, INVOKE_FUNC, 3, u"SaveToServer", u"메서드 SaveToServer", kSavePath, 23,
     [](IUnknown* s, VtCallFrame* f) {
       return Self(s)->SaveToServer(f->in[0].bstrVal, f->in[1].lVal, Out<int32_t>(f, 2));
     }},
};

// These definitions build on one another by address, so each must come after the ones it names.
const VtInterfaceDesc kInterface = {&IID_IVtImage, u"IVtImage", u"IVtImage 인터페이스", kMembers};
const VtCoclassDesc kCoclass = {&CLSID_VtImage, u"VtImage", u"VtImage Class", &kInterface};
const VtInterfaceDesc* const kInterfaces[] = {&kInterface};
const VtCoclassDesc* const kCoclasses[] = {&kCoclass};
// Version and locale become registry key names (1.0 and 409). After a change here, unregistration
// looks for other keys than an earlier registration wrote.
const VtTypeLibDesc kLibrary = {
    &LIBID_vintorcom4Lib, u"vintorcom4Lib", 1, 0, 0x409, u"vintorcom4 1.0 형식 라이브러리",
    kInterfaces,          kCoclasses};

}  // namespace

// Both accessors refer to constants with static storage, so the references stay valid while the
// library is loaded.
const VtInterfaceDesc& VtImageInterface() { return kInterface; }
const VtTypeLibDesc& Vintorcom4TypeLibrary() { return kLibrary; }

}  // namespace vt4::component
