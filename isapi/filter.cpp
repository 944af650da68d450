#include "isapi/filter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "client/cli_recv_buffer.h"
#include "client/vt4_client.h"
#include "isapi/accept_format.h"
#include "isapi/filter_context.h"
#include "language/param_set.h"
#include "platform/event.h"
#include "platform/text.h"
#include "protocol/protocol.h"

using vt4::isapi::CVintorFilter;
using vt4::isapi::HTTP_FILTER_PREPROC_HEADERS;
using vt4::isapi::HTTP_FILTER_URL_MAP;
using vt4::isapi::kFilterDescriptionSize;
using vt4::isapi::SF_NOTIFY_ORDER_MEDIUM;
using vt4::isapi::SF_NOTIFY_PREPROC_HEADERS;
using vt4::isapi::SF_NOTIFY_URL_MAP;
using vt4::isapi::SF_STATUS_REQ_NEXT_NOTIFICATION;

namespace vt4::isapi {

using client::CCliRecvBuffer;
using client::CVt4Request;
using client::Exchange;
using client::ReplyText;

namespace {

constexpr char kServiceHost[] = "127.0.0.1";
constexpr int kWatcherStopMs = 3000;
constexpr size_t kMethodSize = 32;
constexpr size_t kUrlSize = 2048;
constexpr size_t kAgentSize = 256;
constexpr size_t kMaxExtension = 5;  // characters looked at before the "?"
// Browsers send a few dozen bytes; a longer Accept header asks for no format.
constexpr size_t kAcceptSize = 4096;
constexpr char kVaryAccept[] = "Vary: Accept\r\n";

// Reads |name| into |buffer|; false (and an empty text) when it is missing or does not fit.
bool ReadHeader(HTTP_FILTER_CONTEXT* pfc, const HTTP_FILTER_PREPROC_HEADERS* h, const char* name,
                char* buffer, size_t size) {
  uint32_t n = static_cast<uint32_t>(size);
  buffer[0] = '\0';
  if (!h->GetHeader || !h->GetHeader(pfc, name, buffer, &n)) {
    buffer[0] = '\0';
    return false;
  }
  buffer[size - 1] = '\0';
  return true;
}

bool ContainsText(const std::string& list, std::string_view part) {
  return list.find(part) != std::string::npos;
}

// The service answered when a whole reply arrived; anything else is a transport failure.
bool ServiceAnswered(const CCliRecvBuffer& buffer) {
  return protocol::IsReplyComplete(buffer.Data(), static_cast<size_t>(buffer.Used()));
}

// The format the request's Accept header asks for, when the setting lets it choose.
AcceptedFormat WishedFormat(HTTP_FILTER_CONTEXT* pfc, const HTTP_FILTER_PREPROC_HEADERS* h,
                            const CFilterSettings& settings) {
  if (!settings.target_by_accept) return AcceptedFormat::kNone;
  char accept[kAcceptSize];
  if (!ReadHeader(pfc, h, "Accept:", accept, sizeof accept)) return AcceptedFormat::kNone;
  return PreferredFormat(accept);
}

// A request without a query has no context; one that may become a default-command request gets
// an unmarked one that carries only the wished format.
uint32_t KeepWish(HTTP_FILTER_CONTEXT* pfc, AcceptedFormat wish) {
  if (wish == AcceptedFormat::kNone || !pfc->AllocMem) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  auto* context = static_cast<FilterContext*>(pfc->AllocMem(pfc, sizeof(FilterContext), 0));
  if (!context) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  memset(context, 0, sizeof *context);
  context->accept_format = static_cast<int32_t>(wish);
  pfc->pFilterContext = context;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

AcceptedFormat WishOf(const FilterContext* context) {
  if (!context) return AcceptedFormat::kNone;
  switch (static_cast<AcceptedFormat>(context->accept_format)) {
    case AcceptedFormat::kAvif:
      return AcceptedFormat::kAvif;
    case AcceptedFormat::kWebp:
      return AcceptedFormat::kWebp;
    default:
      return AcceptedFormat::kNone;
  }
}

MemoTerms TermsOf(const CFilterSettings& s) {
  return MemoTerms{s.generation, std::chrono::seconds(s.result_memo_seconds),
                   size_t(s.result_memo_entries)};
}

bool CopyPath(HTTP_FILTER_URL_MAP* map, std::string_view path) {
  if (path.size() + 1 > map->cbPathBuff) return false;
  memcpy(map->pszPhysicalPath, path.data(), path.size());
  map->pszPhysicalPath[path.size()] = '\0';
  return true;
}

}  // namespace

CVintorFilter::CVintorFilter()
    : config_(std::make_shared<CFilterConfig>()), memo_(std::make_unique<CResultMemo>()) {}

CVintorFilter::~CVintorFilter() { Stop(); }

void CVintorFilter::Start(const std::string& folder) {
  Stop();
  config_ = std::make_shared<CFilterConfig>();
  memo_ = std::make_unique<CResultMemo>();  // generations start again with the new config
  config_->Load(folder);
  stop_ = std::make_shared<platform::CEvent>(true, false);
  watcher_done_ = std::make_shared<platform::CEvent>(true, false);
  watcher_ = std::thread([config = config_, stop = stop_, done = watcher_done_] {
    config->WatchChanges(*stop);
    done->Set();
  });
}

void CVintorFilter::Stop() {
  if (!watcher_.joinable()) return;
  stop_->Set();
  if (watcher_done_->Wait(kWatcherStopMs))
    watcher_.join();
  else
    watcher_.detach();
  stop_.reset();
  watcher_done_.reset();
}

uint32_t CVintorFilter::HeaderStep(HTTP_FILTER_CONTEXT* pfc,
                                   HTTP_FILTER_PREPROC_HEADERS* headers) const {
  char method[kMethodSize];
  ReadHeader(pfc, headers, "method", method, sizeof method);
  // Nothing of an earlier request on the same connection may survive.
  pfc->pFilterContext = nullptr;
  if (strncmp(method, "GET", 3) != 0) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  char url[kUrlSize];
  if (!ReadHeader(pfc, headers, "URL", url, sizeof url)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  auto settings = config_->Settings();
  const AcceptedFormat wish = WishedFormat(pfc, headers, *settings);
  const size_t length = strlen(url);
  // A "?" as the very first character does not start a query.
  const char* mark =
      length > 1 ? static_cast<const char*>(memchr(url + 1, '?', length - 1)) : nullptr;
  if (!mark) return KeepWish(pfc, wish);
  const size_t q = static_cast<size_t>(mark - url);

  for (size_t i = q; i-- > 0 && q - i <= kMaxExtension;) {
    if (url[i] != '.') continue;
    std::string extension(url + i + 1, q - i - 1);
    for (auto& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A substring test on the whole list: an empty extension or a part of a listed one passes.
    if (!ContainsText(settings->extensions, extension)) continue;

    auto* context = static_cast<FilterContext*>(
        pfc->AllocMem ? pfc->AllocMem(pfc, sizeof(FilterContext), 0) : nullptr);
    if (!context) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    const size_t query_size = length - q - 1;  // fits: the URL fitted 2048 bytes
    memcpy(context->query, mark + 1, query_size);
    context->query[query_size] = '\0';
    context->marker = FilterContext::kMarkerProcess;
    context->accept_format = static_cast<int32_t>(wish);
    char agent[kAgentSize];
    ReadHeader(pfc, headers, "User-Agent:", agent, sizeof agent);
    memcpy(context->user_agent, agent, sizeof agent);
    pfc->pFilterContext = context;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  return KeepWish(pfc, wish);
}

// What a mapping step needs once it is known that the service has a say: the message it would
// get and how to use the answer.
struct CVintorFilter::MappingPlan {
  std::shared_ptr<const CFilterSettings> settings;
  CVt4Request request;
  MemoTerms terms;
  std::optional<FileStamp> source;  // set when the memo may answer or remember
  bool default_command = false;
  bool by_accept = false;
};

std::optional<CVintorFilter::MappingPlan> CVintorFilter::Plan(HTTP_FILTER_CONTEXT* pfc,
                                                              HTTP_FILTER_URL_MAP* map,
                                                              uint32_t* code) const {
  *code = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (!map->pszPhysicalPath || map->cbPathBuff == 0) return std::nullopt;
  MappingPlan plan;
  plan.settings = config_->Settings();
  const CFilterSettings& settings = *plan.settings;
  const uint32_t url_code_page = settings.url_code_page
                                     ? static_cast<uint32_t>(settings.url_code_page)
                                     : platform::AnsiCodePage();
  const std::string_view physical(map->pszPhysicalPath,
                                  strnlen(map->pszPhysicalPath, map->cbPathBuff));
  // A path or query that does not convert is left to the server untouched.
  std::u16string path, query, agent;
  if (!platform::FromCodePage(physical, url_code_page, &path)) return std::nullopt;

  // Whether the answer depends on the Accept header: a URL whose command names a format keeps
  // it whatever the browser takes.
  plan.by_accept = settings.target_by_accept;
  const auto* context = static_cast<const FilterContext*>(pfc->pFilterContext);
  if (context && context->marker == static_cast<int32_t>(FilterContext::kMarkerProcess)) {
    std::string_view q(context->query, strnlen(context->query, sizeof context->query));
    if (!platform::FromCodePage(q, url_code_page, &query)) return std::nullopt;
    agent = platform::FromAnsi(
        std::string_view(context->user_agent, strnlen(context->user_agent, kAgentSize)));
    if (plan.by_accept) plan.by_accept = !language::ParseCommandText(query).Has(u"format");
  } else {
    *code = SF_STATUS_REQ_HANDLED_NOTIFICATION;
    if (!CFilterConfig::IsDefaultCommandPath(settings, path)) return std::nullopt;
    plan.default_command = true;
    // Case-sensitive here: PHOTO.JPG is not "jpg".
    const size_t dot = physical.rfind('.');
    if (dot == std::string_view::npos ||
        !ContainsText(settings.extensions, physical.substr(dot + 1)))
      return std::nullopt;
    *code = SF_STATUS_REQ_NEXT_NOTIFICATION;
  }

  if (const std::u16string_view format = FormatParameter(WishOf(context));
      plan.by_accept && !format.empty()) {
    if (!query.empty()) query += u'&';
    query += u"format=";
    query += format;
  }
  if (!plan.request.BuildGet(path, query, agent)) return std::nullopt;

  plan.terms = TermsOf(settings);
  memo_->Adopt(plan.terms.generation);
  if (plan.terms.On() && CResultMemo::Fits(Message(plan.request)))
    plan.source = StampFile(platform::ToUtf8(path));
  return plan;
}

std::string_view CVintorFilter::Message(const CVt4Request& request) {
  return std::string_view(reinterpret_cast<const char*>(request.Data()), size_t(request.Size()));
}

// The memo's key is the whole message the service would get, so no two requests share one.
bool CVintorFilter::FromMemo(const MappingPlan& plan, HTTP_FILTER_CONTEXT* pfc,
                             HTTP_FILTER_URL_MAP* map) const {
  if (!plan.source) return false;
  auto result =
      memo_->Find(plan.terms, Message(plan.request), *plan.source, CResultMemo::Clock::now());
  if (!result) return false;
  UseResult(pfc, map, *plan.settings, *result, plan.by_accept);
  return true;
}

uint32_t CVintorFilter::FromService(MappingPlan& plan, HTTP_FILTER_CONTEXT* pfc,
                                    HTTP_FILTER_URL_MAP* map) const {
  const CFilterSettings& settings = *plan.settings;
  // Exchange frees the request's message: the memo's key is kept before.
  const std::string key = plan.source ? std::string(Message(plan.request)) : std::string();
  CCliRecvBuffer buffer(CVt4Request::kGetReplyCapacity, 100);
  const int32_t rc =
      Exchange(kServiceHost, settings.port, settings.command_timeout, plan.request, buffer);
  if (!ServiceAnswered(buffer)) {
    if (plan.default_command) CopyPath(map, kNotFoundPath);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  if (rc != 0) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  std::string result;
  // A path that does not convert is served as for a failed command. No-cache results are
  // made anew for each request on purpose and are not remembered.
  if (platform::ToCodePage(ReplyText(buffer), platform::AnsiCodePage(), &result) &&
      UseResult(pfc, map, settings, result, plan.by_accept) && plan.source &&
      !CFilterConfig::IsNoCachePath(settings, result))
    memo_->Remember(plan.terms, key, *plan.source, result, CResultMemo::Clock::now());
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

uint32_t CVintorFilter::MappingStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) const {
  uint32_t code = 0;
  auto plan = Plan(pfc, map, &code);
  if (!plan || FromMemo(*plan, pfc, map)) return code;
  return FromService(*plan, pfc, map);
}

uint32_t CVintorFilter::MemoStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map,
                                 bool* needs_service) const {
  uint32_t code = 0;
  auto plan = Plan(pfc, map, &code);
  *needs_service = plan && !FromMemo(*plan, pfc, map);
  return code;
}

uint32_t CVintorFilter::ServiceStep(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) const {
  uint32_t code = 0;
  auto plan = Plan(pfc, map, &code);
  return plan ? FromService(*plan, pfc, map) : code;
}

bool CVintorFilter::UseResult(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map,
                              const CFilterSettings& settings, const std::string& result,
                              bool by_accept) {
  // Only a file of the service's result cache may stand in for the request's file: anything
  // else answering on the port could otherwise have any readable file served. A path that is
  // refused or does not fit is served as for a failed command.
  if (!CFilterConfig::IsResultPath(settings, result) || !CopyPath(map, result)) return false;
  if (by_accept && pfc->AddResponseHeaders) pfc->AddResponseHeaders(pfc, kVaryAccept, 0);
  return true;
}

}  // namespace vt4::isapi

namespace {
// The one filter of the process, as the host's exports see it.
std::atomic<vt4::isapi::CVintorFilter*> g_filter{nullptr};
}  // namespace

extern "C" {

bool GetFilterVersion(vt4::isapi::HTTP_FILTER_VERSION* version) {
  using namespace vt4::isapi;
  version->dwFilterVersion = 0x10000;
  snprintf(version->lpszFilterDesc, kFilterDescriptionSize, "%s", "ISAPI filter for Vintor4");
  version->dwFlags = SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_URL_MAP;
  auto* filter = new CVintorFilter();
  filter->Start();
  delete g_filter.exchange(filter);
  return true;
}

uint32_t HttpFilterProc(vt4::isapi::HTTP_FILTER_CONTEXT* pfc, uint32_t notification_type,
                        void* notification) {
  using namespace vt4::isapi;
  const CVintorFilter* filter = g_filter.load(std::memory_order_acquire);
  if (!filter || !pfc || !notification) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  switch (notification_type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return filter->HeaderStep(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification));
    case SF_NOTIFY_URL_MAP:
      return filter->MappingStep(pfc, static_cast<HTTP_FILTER_URL_MAP*>(notification));
    default:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

bool TerminateFilter(uint32_t flags) {
  delete g_filter.exchange(nullptr);
  return true;
}
}
