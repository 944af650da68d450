// A small ISAPI-shaped filter interface: the three exports, the two notifications the filter
// asks for, and the few server callbacks it uses (GetHeader, AllocMem, AddResponseHeaders, the
// physical-path buffer). A host (the Apache module, or a test) fills these records and calls the
// exports.
#pragma once
#include <cstdint>

namespace vt4::isapi {

// Notification flags and types.
constexpr uint32_t SF_NOTIFY_URL_MAP = 0x00001000;
constexpr uint32_t SF_NOTIFY_PREPROC_HEADERS = 0x00004000;
constexpr uint32_t SF_NOTIFY_ORDER_MEDIUM = 0x00040000;

// What a notification returns to the host.
constexpr uint32_t SF_STATUS_REQ_NEXT_NOTIFICATION = 0x08000002;
constexpr uint32_t SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x08000003;

constexpr uint32_t kFilterDescriptionSize = 257;

struct HTTP_FILTER_VERSION {
  uint32_t dwServerFilterVersion;
  uint32_t dwFilterVersion;
  char lpszFilterDesc[kFilterDescriptionSize];
  uint32_t dwFlags;
};

struct HTTP_FILTER_CONTEXT;

// Copies header |name| into |buffer| with its NUL. Pseudo-headers "method", "URL"; real headers
// end with ":" ("User-Agent:"). False when missing, or when it does not fit: *size then holds
// the bytes needed.
using GetHeaderFn = bool (*)(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer,
                             uint32_t* size);
// Memory that lives as long as the request; null when none can be had.
using AllocMemFn = void* (*)(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t reserved);
// Adds "Name: value\r\n" lines to the response's headers; false when the host cannot.
using AddResponseHeadersFn = bool (*)(HTTP_FILTER_CONTEXT* pfc, const char* headers,
                                      uint32_t reserved);

struct HTTP_FILTER_CONTEXT {
  uint32_t cbSize;
  uint32_t Revision;
  void* ServerContext;   // the host's own per-request data
  void* pFilterContext;  // the filter's per-request data
  AllocMemFn AllocMem;
  AddResponseHeadersFn AddResponseHeaders;  // may be null: the host adds no headers
};

struct HTTP_FILTER_PREPROC_HEADERS {
  GetHeaderFn GetHeader;
};

struct HTTP_FILTER_URL_MAP {
  const char* pszURL;
  char* pszPhysicalPath;  // NUL-terminated; the filter may rewrite it in place
  uint32_t cbPathBuff;    // bytes in pszPhysicalPath, NUL included
};

}  // namespace vt4::isapi

// The exports. C linkage, as a host looks them up.
extern "C" {
bool GetFilterVersion(vt4::isapi::HTTP_FILTER_VERSION* version);
uint32_t HttpFilterProc(vt4::isapi::HTTP_FILTER_CONTEXT* pfc, uint32_t notification_type,
                        void* notification);
bool TerminateFilter(uint32_t flags);
}
