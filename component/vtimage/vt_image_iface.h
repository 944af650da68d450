// IVtImage, the dual interface of the VtImage class, and the identifiers of the library.
#pragma once
#include "component/com/com_types.h"

namespace vt4::component {

// Built clients carry these identifiers in their own code, so changing one cuts them off from the
// class or the interface.
constexpr CLSID CLSID_VtImage = {
    0x2CD49670, 0x43C7, 0x468E, {0x8F, 0x37, 0x47, 0xDC, 0x5C, 0x71, 0xA2, 0x18}};
constexpr IID IID_IVtImage = {
    0xBDDA39A5, 0x95DB, 0x4585, {0x82, 0x46, 0xA4, 0x28, 0x70, 0x19, 0x6A, 0x05}};
constexpr GUID LIBID_vintorcom4Lib = {
    0xE8220EBA, 0x56B0, 0x40F0, {0x9D, 0xCA, 0xBE, 0x5B, 0x3E, 0x81, 0x2A, 0x90}};
constexpr GUID APPID_vintorcom4 = {
    0x5BFE13FA, 0x9648, 0x4D35, {0x88, 0x69, 0x16, 0x91, 0x0D, 0x7F, 0xAC, 0xF9}};

// Members after the seven IDispatch slots, in their DISPID order; each property's get comes
// before its put.
struct IVtImage : IDispatch {
  // The order of declaration fixes the vtable slots. A member inserted between others would shift
  // the later ones, and clients already built would call the wrong method.
  virtual HRESULT get_ServerName(BSTR* pVal) = 0;
  virtual HRESULT put_ServerName(BSTR newVal) = 0;
  virtual HRESULT get_ServerPort(uint16_t* pVal) = 0;
  virtual HRESULT put_ServerPort(uint16_t newVal) = 0;
  virtual HRESULT get_ServerTimeout(int32_t* pVal) = 0;
  virtual HRESULT put_ServerTimeout(int32_t newVal) = 0;
  virtual HRESULT get_SaveMetadata(VARIANT_BOOL* pVal) = 0;
  virtual HRESULT put_SaveMetadata(VARIANT_BOOL newVal) = 0;
  virtual HRESULT LoadFromLocal(BSTR filePath) = 0;
  virtual HRESULT LoadFromServer(BSTR filePath) = 0;
  virtual HRESULT LoadFromCaptureUrl(BSTR url, BSTR subParam) = 0;
  virtual HRESULT AddCommand(BSTR command) = 0;
  virtual HRESULT ResetCommand() = 0;
  // In the saves, retVal carries the outcome of the request, while the HRESULT tells whether the
  // call itself could be carried out.
  virtual HRESULT SaveToLocal(BSTR filePath, int32_t quality, int32_t* retVal) = 0;
  virtual HRESULT SaveToBlob(BSTR fileExt, int32_t quality, VARIANT* blob, int32_t* retVal) = 0;
  virtual HRESULT SaveToBase64(BSTR fileExt, int32_t quality, VARIANT* base64, int32_t* retVal) = 0;
  virtual HRESULT SaveToServer(BSTR filePath, int32_t quality, int32_t* retVal) = 0;

 protected:
  // Protected, so that no one can delete the object through the interface; it goes away through
  // Release. Making it virtual would add to the vtable.
  ~IVtImage() = default;
};

}  // namespace vt4::component
