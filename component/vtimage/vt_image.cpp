/*
 * Records the settings, source and commands a script gives, and turns a save into one request and
 * one reply. Loads and property puts only change members; a save builds its encode line, hands it
 * to Exchange and then has two results to look at: the HRESULT for failures on this side, such as
 * memory, and rc for the outcome of the request. Image saves take the bytes out of the reply with
 * ImageBytes before they write a file, a byte array or Base64 text. Reference counting lives in
 * the inner unknown, while the object's own IUnknown methods forward to whichever unknown controls
 * it.
 */
#include "component/vtimage/vt_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "client/vt4_client.h"
#include "component/com/dispatch.h"
#include "component/com/oleaut.h"
#include "component/vtimage/members.h"
#include "component/vtimage/module_count.h"
#include "component/vtimage/request_text.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace vt4::component {

using client::CCliRecvBuffer;
using client::CVt4Request;
using client::Exchange;
using client::ReplyExecBody;

namespace {

// The whole of a regular file. False for anything that is not one (a folder, a device, a
// pipe: opening those must neither succeed nor block).
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  const int fd = platform::OpenRegularFile(path);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  // The size noted here fixes how much is read: a file that grows meanwhile is cut at this length,
  // and an empty file gives an empty vector and true.
  out->resize(size_t(st.st_size));
  size_t done = 0;
  bool ok = true;
  while (done < out->size()) {
    ssize_t r = read(fd, out->data() + done, out->size() - done);
    // A read broken off by a signal has moved no bytes, so it is repeated at the same offset.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    // Zero means the end of the file and leaves ok true; only a negative result makes the read
    // fail.
    if (r <= 0) break;
    done += size_t(r);
  }
  close(fd);
  // A file that shrank while being read is sent as far as it went.
  out->resize(done);
  return ok;
}

// Creates or replaces |path| with |size| bytes; a file that could not be filled is removed.
bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  if (path.empty()) return false;
  // The old content is gone once this succeeds, so a write that fails later leaves neither the old
  // file nor a partial new one.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, because repeating it could loop without end.
    if (w <= 0) {
      ok = false;
      break;
    }
    done += size_t(w);
  }
  // close can report a write error that write itself did not, so it has its say before the file is
  // kept.
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

// ---- Creation and IUnknown -------------------------------------------------------------------

CVtImage::CVtImage(IUnknown* outer) : inner_(this), controlling_(outer ? outer : &inner_) {
  // A live object holds one module lock, given back by the destructor. Without an outer object the
  // inner unknown is the controlling one.
  CModuleCount::Lock();
}

CVtImage::~CVtImage() { CModuleCount::Unlock(); }

HRESULT CVtImage::Create(IUnknown* outer, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only IUnknown gives the outer object the inner unknown, which it needs to control the lifetime
  // of this one.
  if (outer && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  auto* image = new (std::nothrow) CVtImage(outer);
  if (!image) return E_OUTOFMEMORY;
  // The count starts at 0. This temporary reference makes it 1 and a successful query 2, so the
  // Release below leaves the caller's single reference. If the query fails, the same Release
  // reaches 0 and deletes the object.
  image->inner_.AddRef();
  HRESULT hr = image->inner_.QueryInterface(iid, out);
  image->inner_.Release();
  return hr;
}

HRESULT CVtImage::CInner::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown) {
    *out = static_cast<IUnknown*>(this);
  } else if (iid == IID_IDispatch || iid == IID_IVtImage) {
    *out = static_cast<IVtImage*>(owner_);
  } else if (iid == IID_ISupportErrorInfo) {
    *out = static_cast<ISupportErrorInfo*>(owner_);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Counted through the pointer being returned: the inner unknown counts in refs_, while the other
  // interfaces count on the outer object when there is one.
  static_cast<IUnknown*>(*out)->AddRef();
  return S_OK;
}

ULONG CVtImage::CInner::AddRef() { return ++owner_->refs_; }

ULONG CVtImage::CInner::Release() {
  // Kept in a local, because the delete also destroys this inner object, which is a member of its
  // owner.
  ULONG n = --owner_->refs_;
  if (n == 0) delete owner_;
  return n;
}

// Forwarding gives the object one identity: when aggregated, a query on one of its interfaces is
// answered by the outer object.
HRESULT CVtImage::QueryInterface(const IID& iid, void** out) {
  return controlling_->QueryInterface(iid, out);
}
ULONG CVtImage::AddRef() { return controlling_->AddRef(); }
ULONG CVtImage::Release() { return controlling_->Release(); }

// ---- IDispatch -------------------------------------------------------------------------------

HRESULT CVtImage::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CVtImage::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return CreateTableTypeInfo(VtImageInterface(), controlling_, out);
}

HRESULT CVtImage::GetIDsOfNames(const IID& riid, OLECHAR** names, UINT count, LCID, DISPID* ids) {
  return TableGetIDsOfNames(VtImageInterface(), riid, names, count, ids);
}

HRESULT CVtImage::Invoke(DISPID id, const IID& riid, LCID, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  return TableInvoke(VtImageInterface(), static_cast<IVtImage*>(this), id, riid, flags, params,
                     result, excep, arg_err);
}

HRESULT CVtImage::InterfaceSupportsErrorInfo(const IID& iid) {
  return iid == IID_IVtImage ? S_OK : S_FALSE;
}

// ---- Properties, loads, commands -------------------------------------------------------------

HRESULT CVtImage::get_ServerName(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = AllocBstr(server_name_);
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

// The try block around the body turns a failed allocation into a result code, since a C++
// exception must not pass through a COM interface.
HRESULT CVtImage::put_ServerName(BSTR newVal) try {
  server_name_ = BstrView(newVal);
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT CVtImage::get_ServerPort(uint16_t* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = server_port_;
  return S_OK;
}

HRESULT CVtImage::put_ServerPort(uint16_t newVal) {
  server_port_ = newVal;
  return S_OK;
}

HRESULT CVtImage::get_ServerTimeout(int32_t* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = server_timeout_;
  return S_OK;
}

HRESULT CVtImage::put_ServerTimeout(int32_t newVal) {
  server_timeout_ = newVal;
  return S_OK;
}

HRESULT CVtImage::get_SaveMetadata(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = save_metadata_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CVtImage::put_SaveMetadata(VARIANT_BOOL newVal) {
  // Only VARIANT_TRUE, which is -1, turns metadata on; any other number, 1 included, turns it off.
  save_metadata_ = newVal == VARIANT_TRUE;
  return S_OK;
}

// The file is opened at save time and again for the next save, so a missing file shows up in a
// save's retVal and not here.
HRESULT CVtImage::LoadFromLocal(BSTR filePath) try {
  source_ = BstrView(filePath);
  source_kind_ = protocol::kSourceImageBytes;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT CVtImage::LoadFromServer(BSTR filePath) try {
  source_ = BstrView(filePath);
  source_kind_ = protocol::kSourceServerPath;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT CVtImage::LoadFromCaptureUrl(BSTR url, BSTR subParam) try {
  // Both copies are made before a member changes, so a failed allocation leaves the earlier
  // source, parameter and kind matching each other. The swaps cannot fail.
  std::u16string source(BstrView(url)), param(BstrView(subParam));
  source_.swap(source);
  capture_param_.swap(param);
  source_kind_ = protocol::kSourceCaptureUrl;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT CVtImage::AddCommand(BSTR command) try {
  // Commands are joined by line feeds: "a" and then "b" give "a\nb", with none in front of the
  // first. The text is built in a copy and swapped in, so running out of memory leaves the old
  // commands.
  std::u16string text = commands_;
  if (!text.empty()) text += u'\n';
  text += BstrView(command);
  commands_.swap(text);
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

// Saves do not clear the commands, so they pile up from one save to the next until this is called.
// Source and properties stay as they are.
HRESULT CVtImage::ResetCommand() {
  commands_.clear();
  return S_OK;
}

// ---- Saves -----------------------------------------------------------------------------------

HRESULT CVtImage::Exchange(const std::u16string& encode_line, int32_t capacity,
                           CCliRecvBuffer* reply, int32_t* rc) try {
  // S_OK from here means only that rc has been set; callers must look at rc before they use the
  // reply.
  const std::u16string text = RequestText(commands_, encode_line);
  CVt4Request request;
  bool built;
  if (source_kind_ == protocol::kSourceImageBytes) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(platform::ToUtf8(source_), &bytes)) {
      *rc = protocol::kRcSourceMissing;
      return S_OK;
    }
    built = request.BuildExec(int16_t(source_kind_), bytes.data(), bytes.size(), u"", text);
  } else {
    // capture_param_ may still hold the text of an earlier capture load, so a server path is sent
    // with an empty parameter instead.
    const bool capture = source_kind_ == protocol::kSourceCaptureUrl;
    built = request.BuildExecText(int16_t(source_kind_), source_,
                                  capture ? std::u16string_view(capture_param_) : u"", text);
  }
  // Checked before sending: a request that could not be built, or a reply buffer smaller than
  // asked for, ends here without reaching the service.
  if (!built || reply->Capacity() < capacity) return E_OUTOFMEMORY;
  *rc = client::Exchange(platform::ToAnsi(server_name_), server_port_, server_timeout_, request,
                         *reply);
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

bool CVtImage::ImageBytes(const CCliRecvBuffer& reply, const uint8_t** data, size_t* size) {
  protocol::ExecReply body;
  // The length is tested first, as a reply no longer than its header has no body to parse. A text
  // body is refused too, so that it does not end up in a file as an image.
  if (reply.Used() <= int32_t(protocol::kReplyHeaderSize) || !ReplyExecBody(reply, &body) ||
      body.body_type != protocol::kBodyBinary)
    return false;
  *data = body.bytes;
  *size = body.size;
  return true;
}

HRESULT CVtImage::SaveToLocal(BSTR filePath, int32_t quality, int32_t* retVal) try {
  if (!retVal) return E_POINTER;
  const std::u16string path(BstrView(filePath));
  CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
  int32_t rc = 0;
  // The target's name chooses the format: a path ending in ".png" asks for png, one without an
  // extension for jpeg.
  HRESULT hr = Exchange(EncodeLine(quality, save_metadata_, FormatOfPath(path)),
                        CVt4Request::kExecImageReplyCapacity, &reply, &rc);
  if (Failed(hr)) return hr;
  // The target is opened only once the image bytes are at hand, so a failed request leaves an
  // existing file as it was.
  if (rc == 0) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!ImageBytes(reply, &data, &size))
      rc = kRcNoImageBytes;
    else if (!WriteWholeFile(platform::ToUtf8(path), data, size))
      rc = kRcCannotWrite;
  }
  *retVal = rc;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

// The reply buffer belongs to the caller, because the bytes found in it must stay readable after
// this returns. data and size are set only when retVal becomes 0. There is no try block here: a
// failed allocation is caught by the calling save.
HRESULT CVtImage::SaveImage(BSTR fileExt, int32_t quality, int32_t* retVal, CCliRecvBuffer* reply,
                            const uint8_t** data, size_t* size) {
  int32_t rc = 0;
  HRESULT hr = Exchange(EncodeLine(quality, save_metadata_, BstrView(fileExt)),
                        CVt4Request::kExecImageReplyCapacity, reply, &rc);
  if (Failed(hr)) return hr;
  if (rc == 0 && !ImageBytes(*reply, data, size)) rc = kRcNoImageBytes;
  *retVal = rc;
  return S_OK;
}

HRESULT CVtImage::SaveToBlob(BSTR fileExt, int32_t quality, VARIANT* blob, int32_t* retVal) try {
  if (!blob || !retVal) return E_POINTER;
  CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t rc = 0;
  HRESULT hr = SaveImage(fileExt, quality, &rc, &reply, &data, &size);
  if (Failed(hr)) return hr;
  if (rc == 0) {
    // The array is made and filled before the caller's variant is touched, so a failure here
    // leaves the old value in place.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(size));
    if (!array) return E_FAIL;
    if (size) std::memcpy(array->pvData, data, size);
    // This releases what the variant held, so callers must pass an initialised one. Afterwards the
    // variant owns the array.
    VariantClear(blob);
    blob->vt = VT_ARRAY | VT_UI1;
    blob->parray = array;
  }
  *retVal = rc;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT CVtImage::SaveToBase64(BSTR fileExt, int32_t quality, VARIANT* base64,
                               int32_t* retVal) try {
  if (!base64 || !retVal) return E_POINTER;
  CCliRecvBuffer reply(CVt4Request::kExecImageReplyCapacity, 100);
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t rc = 0;
  HRESULT hr = SaveImage(fileExt, quality, &rc, &reply, &data, &size);
  if (Failed(hr)) return hr;
  if (rc == 0) {
    // Base64 is ASCII, the same in every code page.
    const std::string text = LineBrokenBase64(data, size);
    // The null source only reserves room. Each Base64 character becomes one UTF-16 unit, so the
    // lengths agree: 57 image bytes give 78 units, 76 characters and CR LF.
    BSTR s = SysAllocStringLen(nullptr, UINT(text.size()));
    if (!s) return E_OUTOFMEMORY;
    for (size_t i = 0; i < text.size(); ++i) s[i] = char16_t(static_cast<unsigned char>(text[i]));
    VariantClear(base64);
    base64->vt = VT_BSTR;
    base64->bstrVal = s;
  }
  *retVal = rc;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT CVtImage::SaveToServer(BSTR filePath, int32_t quality, int32_t* retVal) try {
  if (!retVal) return E_POINTER;
  CCliRecvBuffer reply(CVt4Request::kExecTextReplyCapacity, 100);
  int32_t rc = 0;
  // The target path travels inside the encode line and no image comes back to be unpacked; rc is
  // all that is taken from the reply.
  HRESULT hr = Exchange(ServerEncodeLine(quality, BstrView(filePath), save_metadata_),
                        CVt4Request::kExecTextReplyCapacity, &reply, &rc);
  if (Failed(hr)) return hr;
  *retVal = rc;
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

}  // namespace vt4::component
