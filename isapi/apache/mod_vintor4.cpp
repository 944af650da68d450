// mod_vintor4: hosts the vintor4 filter inside Apache httpd 2.4. The header step runs from
// post_read_request; the mapping step from a type_checker hook that runs before every other,
// so that when it swaps r->filename for the processed file, mod_mime and the default handler
// give that file's Content-Type, length, ETag, Last-Modified and ranges. Access checks have
// already run on the original path by then. Subrequests and HEAD requests are never processed.
// Headers the filter adds (Vary: Accept, when it chose the format by the Accept header) go into
// headers_out.
// clang-format off
#include <httpd.h>  // first: the other httpd headers build on its types
#include <http_config.h>
#include <http_protocol.h>
#include <http_request.h>
// clang-format on
#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <strings.h>

#include <cstring>

#include "isapi/filter_api.h"

extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA vintor4_module;

namespace {

using vt4::isapi::HTTP_FILTER_CONTEXT;

// Linux paths are bounded by PATH_MAX; a longer mapped path is left alone.
constexpr uint32_t kPhysicalPathSize = 4096;
constexpr size_t kMaxHeaderName = 256;

struct RequestState {
  HTTP_FILTER_CONTEXT pfc;
};

request_rec* RequestOf(HTTP_FILTER_CONTEXT* pfc) {
  return static_cast<request_rec*>(pfc->ServerContext);
}

bool GetHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, uint32_t* size) {
  request_rec* r = RequestOf(pfc);
  const char* value = nullptr;
  if (strcasecmp(name, "method") == 0) {
    value = r->method;
  } else if (strcasecmp(name, "URL") == 0) {
    value = r->unparsed_uri;
  } else {
    // A real header is named with its colon: "User-Agent:".
    const size_t n = strlen(name);
    if (n < 2 || n > kMaxHeaderName || name[n - 1] != ':') return false;
    char key[kMaxHeaderName];
    memcpy(key, name, n - 1);
    key[n - 1] = '\0';
    value = apr_table_get(r->headers_in, key);
  }
  if (!value) return false;
  const size_t need = strlen(value) + 1;
  if (need > *size) {
    *size = static_cast<uint32_t>(need);
    return false;
  }
  memcpy(buffer, value, need);
  *size = static_cast<uint32_t>(need);
  return true;
}

void* AllocMem(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t) {
  return apr_palloc(RequestOf(pfc)->pool, size);
}

// "Name: value\r\n" lines into the response's headers. Merged, so that a Vary another module
// sets (Accept-Encoding) is kept beside ours; headers_out also reaches a 304.
bool AddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, const char* headers, uint32_t) {
  request_rec* r = RequestOf(pfc);
  for (const char* line = headers; *line;) {
    const char* end = strstr(line, "\r\n");
    const size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    if (!colon || colon == line) return false;
    const char* value = colon + 1;
    while (value < line + n && (*value == ' ' || *value == '\t')) ++value;
    apr_table_merge(r->headers_out,
                    apr_pstrmemdup(r->pool, line, static_cast<apr_size_t>(colon - line)),
                    apr_pstrmemdup(r->pool, value, static_cast<apr_size_t>(line + n - value)));
    line += end ? n + 2 : n;
  }
  return true;
}

// The HEAD method sets header_only; a HEAD is never a GET to process.
bool Ignored(const request_rec* r) { return r->main != nullptr || r->header_only; }

apr_status_t StopFilter(void*) {
  TerminateFilter(0);
  return APR_SUCCESS;
}

// Each child process runs its own filter and configuration watcher: threads do not survive
// the fork from the parent.
void ChildInit(apr_pool_t* pool, server_rec*) {
  vt4::isapi::HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = 0x10000;
  GetFilterVersion(&version);
  apr_pool_cleanup_register(pool, nullptr, StopFilter, apr_pool_cleanup_null);
}

int PostReadRequest(request_rec* r) {
  if (Ignored(r)) return DECLINED;
  auto* state = static_cast<RequestState*>(apr_pcalloc(r->pool, sizeof(RequestState)));
  state->pfc.cbSize = sizeof state->pfc;
  state->pfc.Revision = 1;
  state->pfc.ServerContext = r;
  state->pfc.AllocMem = AllocMem;
  state->pfc.AddResponseHeaders = AddResponseHeaders;
  ap_set_module_config(r->request_config, &vintor4_module, state);
  vt4::isapi::HTTP_FILTER_PREPROC_HEADERS headers{GetHeader};
  HttpFilterProc(&state->pfc, vt4::isapi::SF_NOTIFY_PREPROC_HEADERS, &headers);
  return DECLINED;
}

int TypeChecker(request_rec* r) {
  // Only files on this machine: a proxied request's "filename" names no file.
  if (Ignored(r) || !r->filename || r->filename[0] != '/' || r->proxyreq != PROXYREQ_NONE)
    return DECLINED;
  auto* state =
      static_cast<RequestState*>(ap_get_module_config(r->request_config, &vintor4_module));
  if (!state) return DECLINED;  // not seen by the header step (an internal redirect)
  const size_t length = strlen(r->filename);
  if (length >= kPhysicalPathSize) return DECLINED;
  char* physical = static_cast<char*>(apr_palloc(r->pool, kPhysicalPathSize));
  memcpy(physical, r->filename, length + 1);
  vt4::isapi::HTTP_FILTER_URL_MAP map{r->uri, physical, kPhysicalPathSize};
  HttpFilterProc(&state->pfc, vt4::isapi::SF_NOTIFY_URL_MAP, &map);
  if (strcmp(physical, r->filename) == 0) return DECLINED;
  r->filename = physical;
  if (apr_stat(&r->finfo, r->filename, APR_FINFO_MIN, r->pool) != APR_SUCCESS)
    r->finfo.filetype = APR_NOFILE;
  return DECLINED;
}

void RegisterHooks(apr_pool_t*) {
  ap_hook_child_init(ChildInit, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_post_read_request(PostReadRequest, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_type_checker(TypeChecker, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
}

}  // namespace

// Qualified, so that clang in C++20 does not read a module declaration.
::module AP_MODULE_DECLARE_DATA vintor4_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,  // per-directory configuration
    nullptr,
    nullptr,  // per-server configuration
    nullptr,
    nullptr,  // directives
    RegisterHooks,
    0,
};
