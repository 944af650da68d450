// CVtImage: a script's image request. Properties say where the service is, loads and commands
// only record state, and every save is one EXEC exchange through the client library. It can
// be aggregated: the non-delegating IUnknown then belongs to the outer object.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "component/vtimage/vt_image_iface.h"
#include "protocol/protocol.h"

namespace vt4::client {
class CCliRecvBuffer;
}  // namespace vt4::client

namespace vt4::component {

class CVtImage final : public IVtImage, public ISupportErrorInfo {
 public:
  // The class factory's work: |outer| non-null aggregates (|iid| must then be IUnknown).
  static HRESULT Create(IUnknown* outer, const IID& iid, void** out);

  // IUnknown, delegating to the controlling unknown.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch over the member table.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** out) override;
  HRESULT GetIDsOfNames(const IID& riid, OLECHAR** names, UINT count, LCID lcid,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override;

  // IVtImage
  HRESULT get_ServerName(BSTR* pVal) override;
  HRESULT put_ServerName(BSTR newVal) override;
  HRESULT get_ServerPort(uint16_t* pVal) override;
  HRESULT put_ServerPort(uint16_t newVal) override;
  HRESULT get_ServerTimeout(int32_t* pVal) override;
  HRESULT put_ServerTimeout(int32_t newVal) override;
  HRESULT get_SaveMetadata(VARIANT_BOOL* pVal) override;
  HRESULT put_SaveMetadata(VARIANT_BOOL newVal) override;
  HRESULT LoadFromLocal(BSTR filePath) override;
  HRESULT LoadFromServer(BSTR filePath) override;
  HRESULT LoadFromCaptureUrl(BSTR url, BSTR subParam) override;
  HRESULT AddCommand(BSTR command) override;
  HRESULT ResetCommand() override;
  HRESULT SaveToLocal(BSTR filePath, int32_t quality, int32_t* retVal) override;
  HRESULT SaveToBlob(BSTR fileExt, int32_t quality, VARIANT* blob, int32_t* retVal) override;
  HRESULT SaveToBase64(BSTR fileExt, int32_t quality, VARIANT* base64, int32_t* retVal) override;
  HRESULT SaveToServer(BSTR filePath, int32_t quality, int32_t* retVal) override;

  // ISupportErrorInfo: S_OK for IVtImage, S_FALSE for any other interface.
  HRESULT InterfaceSupportsErrorInfo(const IID& iid) override;

  // A save whose reply carries no image bytes (empty or text body) ends with this retVal
  // (ERROR_INVALID_DATA): nothing is written and out values stay untouched.
  static constexpr int32_t kRcNoImageBytes = 13;
  // SaveToLocal could not create or fill the result file.
  static constexpr int32_t kRcCannotWrite = 108;

 private:
  // The non-delegating IUnknown: owns the reference count.
  class CInner final : public IUnknown {
   public:
    explicit CInner(CVtImage* owner) : owner_(owner) {}
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

   private:
    CVtImage* owner_;
  };

  explicit CVtImage(IUnknown* outer);
  ~CVtImage();

  // Sends the EXEC with |encode_line| after the commands into |reply| (initial |capacity|);
  // |*rc| gets the result code (102 when the local source cannot be read, nothing sent).
  HRESULT Exchange(const std::u16string& encode_line, int32_t capacity,
                   client::CCliRecvBuffer* reply, int32_t* rc);
  // The image bytes of a successful reply, or false.
  static bool ImageBytes(const client::CCliRecvBuffer& reply, const uint8_t** data, size_t* size);
  // SaveToBlob and SaveToBase64 up to the out value.
  HRESULT SaveImage(BSTR fileExt, int32_t quality, int32_t* retVal, client::CCliRecvBuffer* reply,
                    const uint8_t** data, size_t* size);

  CInner inner_;
  IUnknown* controlling_;
  std::atomic<ULONG> refs_{0};

  std::u16string server_name_ = u"localhost";
  uint16_t server_port_ = protocol::kDefaultPort;
  int32_t server_timeout_ = 10;
  int32_t source_kind_ = 3;  // SourceImageBytes
  std::u16string source_;
  std::u16string capture_param_;
  std::u16string commands_;
  bool save_metadata_ = true;
};

}  // namespace vt4::component
