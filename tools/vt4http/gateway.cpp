#include "tools/vt4http/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "isapi/filter_api.h"
#include "platform/paths.h"
#include "tools/vt4http/file_answer.h"
#include "tools/vt4http/stats_request.h"

namespace vt4::tools::vt4http {

using isapi::HTTP_FILTER_CONTEXT;

// Headers of up to this size are read; a longer request line or header block is refused by
// libmicrohttpd (414 / 431) before we see it.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr uint32_t kPhysicalPathSize = 4096;  // as the Apache host gives the filter

struct CRequest {
  CGateway* gateway = nullptr;
  MHD_Connection* connection = nullptr;
  std::string uri;  // the request target as the client sent it
  std::string method, agent, accept;
  bool has_agent = false, has_accept = false;
  std::vector<std::pair<std::string, std::string>> filter_headers;  // AddResponseHeaders
  RequestConditions conditions;
  DocFile doc;
  bool headers_seen = false;
  bool processed = false;  // the answer (or its failure to be made) is final
  enum class Kind { kFile, kMetrics, kHealth } kind = Kind::kFile;
  Outcome outcome = Outcome::kOriginal;
  unsigned status = 0;
  MHD_Response* response = nullptr;
  std::vector<std::unique_ptr<char[]>> memory;  // the filter's AllocMem blocks
  // The filter's view of the request, kept from the pool thread's step to the worker's.
  HTTP_FILTER_CONTEXT pfc{};
  std::unique_ptr<char[]> physical;  // the mapping step's path buffer
};

namespace {

std::string Lookup(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? std::string(v) : std::string();
}

bool GetHeader(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, uint32_t* size) {
  auto* r = static_cast<CRequest*>(pfc->ServerContext);
  const std::string* value = nullptr;
  if (strcasecmp(name, "method") == 0)
    value = &r->method;
  else if (strcasecmp(name, "URL") == 0)
    value = &r->uri;
  else if (strcasecmp(name, "User-Agent:") == 0 && r->has_agent)
    value = &r->agent;
  else if (strcasecmp(name, "Accept:") == 0 && r->has_accept)
    value = &r->accept;
  if (!value) return false;
  const size_t need = value->size() + 1;
  if (need > *size) {
    *size = static_cast<uint32_t>(need);
    return false;
  }
  memcpy(buffer, value->c_str(), need);
  *size = static_cast<uint32_t>(need);
  return true;
}

void* AllocMem(HTTP_FILTER_CONTEXT* pfc, uint32_t size, uint32_t) {
  auto* r = static_cast<CRequest*>(pfc->ServerContext);
  r->memory.push_back(std::make_unique<char[]>(size));
  return r->memory.back().get();
}

// "Name: value\r\n" lines, kept for whatever answer the request gets.
bool AddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, const char* headers, uint32_t) {
  auto* r = static_cast<CRequest*>(pfc->ServerContext);
  std::string_view rest(headers);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    r->filter_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

MHD_Response* TextResponse(const char* text) {
  return MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text),
                                         MHD_RESPMEM_PERSISTENT);
}

const char* StatusText(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request\n";
    case 404:
      return "Not Found\n";
    case 405:
      return "Method Not Allowed\n";
    case 416:
      return "Range Not Satisfiable\n";
    case 503:
      return "Service Unavailable\n";
    default:
      return "Internal Server Error\n";
  }
}

void SetError(CRequest* r, unsigned status) {
  r->status = status;
  r->outcome = status == 400   ? Outcome::kRefused
               : status == 404 ? Outcome::kMissing
               : status == 405 ? Outcome::kMethod
                               : r->outcome;
  r->response = TextResponse(StatusText(status));
  MHD_add_response_header(r->response, "Content-Type", "text/plain");
  if (status == 405) MHD_add_response_header(r->response, "Allow", "GET, HEAD");
}

// Sends |path| ourselves: validators, 304, one range, sendfile through the fd response.
void SendFile(CRequest* r, const std::string& path, int open_flags,
              const std::string& cache_control) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | open_flags);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    SetError(r, 404);
    return;
  }
  FileAnswer a = AnswerFile(st, path, r->conditions, cache_control);
  if (a.status == 200 || a.status == 206) {
    // The response owns the descriptor and closes it when it has been sent.
    r->response = MHD_create_response_from_fd_at_offset64(a.length, fd, a.offset);
    if (!r->response) close(fd);
  } else {
    close(fd);
    r->response = a.status == 416
                      ? TextResponse(StatusText(416))
                      : MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  }
  if (!r->response) {
    SetError(r, 500);
    return;
  }
  r->status = a.status;
  for (const auto& [name, value] : a.headers)
    MHD_add_response_header(r->response, name.c_str(), value.c_str());
}

// An empty answer that tells nginx to send |uri| from one of its internal locations.
void Redirect(CRequest* r, const std::string& uri) {
  r->status = 200;
  r->response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r->response, "X-Accel-Redirect", uri.c_str());
}

uint64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
}

// A server thread a core, up to 8: each serves many connections, and every one of them wakes
// for each new connection on the shared listening socket. Under a flood of connects more
// threads cost more than they give, and delay the head deadline's closes.
unsigned DefaultThreads() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? unsigned(std::min(cores, 8L)) : 4u;
}

std::string RealFolder(const std::string& folder) {
  char resolved[PATH_MAX + 1];
  return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

// |path| relative to |folder| when it lies below it, else empty.
std::string RelativeTo(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() + 1 ||
      path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
    return std::string();
  return path.substr(folder.size() + 1);
}

}  // namespace

struct CGatewayCallbacks {
  static void* OnUri(void* cls, const char* uri, MHD_Connection* connection) {
    auto* r = new CRequest();
    r->gateway = static_cast<CGateway*>(cls);
    r->connection = connection;
    r->uri = uri ? uri : "";
    return r;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char*,
                              size_t* upload_data_size, void** request_cls) {
    auto* gw = static_cast<CGateway*>(cls);
    auto* r = static_cast<CRequest*>(*request_cls);
    if (!r) return MHD_NO;
    if (r->processed) {
      if (!r->response) return MHD_NO;
      gw->stats_.Answered(r->outcome, r->status);
      MHD_Result ok = MHD_queue_response(connection, r->status, r->response);
      MHD_destroy_response(r->response);
      r->response = nullptr;
      return ok;
    }
    // An answer queued from the first call (before any body was read) would make the library
    // close the connection: the first call only says that the headers are in.
    if (!r->headers_seen) {
      r->headers_seen = true;
      gw->head_deadline_.Disarm(connection);
      return MHD_YES;
    }
    // A body on a GET means nothing to us: read it away.
    if (*upload_data_size) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    r->method = method ? method : "";
    if (r->method != "GET" && r->method != "HEAD") {
      r->processed = true;
      SetError(r, 405);
      return OnRequest(cls, connection, nullptr, method, nullptr, nullptr, upload_data_size,
                       request_cls);
    }
    if (const char* agent =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "User-Agent")) {
      r->agent = agent;
      r->has_agent = true;
    }
    if (const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept")) {
      r->accept = accept;
      r->has_accept = true;
    }
    r->conditions.if_none_match = Lookup(connection, "If-None-Match");
    r->conditions.if_modified_since = Lookup(connection, "If-Modified-Since");
    r->conditions.range = Lookup(connection, "Range");
    r->conditions.if_range = Lookup(connection, "If-Range");
    const size_t mark = r->uri.find('?');
    const std::string_view path = std::string_view(r->uri).substr(0, mark);
    if (path == "/metrics")
      r->kind = CRequest::Kind::kMetrics;
    else if (path == "/healthz")
      r->kind = CRequest::Kind::kHealth;
    else
      r->doc = MapDocPath(gw->root_, path);
    if (r->kind == CRequest::Kind::kFile && r->doc.status != 200) {
      r->processed = true;
      SetError(r, r->doc.status);
      return OnRequest(cls, connection, nullptr, method, nullptr, nullptr, upload_data_size,
                       request_cls);
    }
    if (!gw->Begin(r)) {
      // The rest waits on the service: a worker does it while this thread serves others.
      MHD_suspend_connection(connection);
      std::function<void()> job = [gw, r] { gw->FinishAndResume(r); };
      if (!gw->workers_.Submit(job)) job();  // stopping: done here, resumed at once
      return MHD_YES;
    }
    return OnRequest(cls, connection, nullptr, method, nullptr, nullptr, upload_data_size,
                     request_cls);
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode code) {
    auto* gw = static_cast<CGateway*>(cls);
    if (code != MHD_CONNECTION_NOTIFY_STARTED) return gw->head_deadline_.Disarm(connection);
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
      gw->head_deadline_.Arm(connection, info->connect_fd);
  }

  static void OnLog(void* cls, const char* format, va_list args) {
    uint64_t held_back = 0;
    if (!static_cast<CGateway*>(cls)->log_limiter_.Admit(CLogLimiter::Clock::now(), &held_back))
      return;
    if (held_back)
      std::fprintf(stderr, "vt4http: %llu more messages of the server were not written\n",
                   static_cast<unsigned long long>(held_back));
    std::vfprintf(stderr, format, args);
  }

  static void OnCompleted(void*, MHD_Connection*, void** request_cls, MHD_RequestTerminationCode) {
    auto* r = static_cast<CRequest*>(*request_cls);
    if (!r) return;
    if (r->response) MHD_destroy_response(r->response);
    delete r;
    *request_cls = nullptr;
  }
};

CGateway::CGateway(CGatewayOptions options) : options_(std::move(options)) {}

CGateway::~CGateway() { Stop(); }

bool CGateway::Start(std::string* error) {
  if (!root_.Set(options_.root)) {
    *error = "the document root is no folder: " + options_.root;
    return false;
  }
  filter_.Start(options_.home);
  cache_text_ = options_.cache_folder.empty()
                    ? platform::JoinPath(filter_.Config().Folder(), "Cache")
                    : options_.cache_folder;
  while (cache_text_.size() > 1 && cache_text_.back() == '/') cache_text_.pop_back();
  cache_real_ = RealFolder(cache_text_);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options_.address;
    return false;
  }
  head_deadline_.Start(options_.head_timeout_seconds);
  // The library shares the connection bound out among its threads: each gets a part.
  const unsigned threads = std::min(options_.threads ? options_.threads : DefaultThreads(),
                                    std::max(1u, options_.max_connections));
  workers_.Start(options_.exchange_threads);
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &CGatewayCallbacks::OnRequest, this,
      // First, so that every message of the library goes through it.
      MHD_OPTION_EXTERNAL_LOGGER, &CGatewayCallbacks::OnLog, this, MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_THREAD_STACK_SIZE, size_t(256 * 1024),
      MHD_OPTION_CONNECTION_LIMIT, std::max(1u, options_.max_connections),
      MHD_OPTION_CONNECTION_TIMEOUT, options_.idle_timeout_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      options_.max_per_address, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_URI_LOG_CALLBACK,
      &CGatewayCallbacks::OnUri, this, MHD_OPTION_NOTIFY_CONNECTION,
      &CGatewayCallbacks::OnConnection, this, MHD_OPTION_NOTIFY_COMPLETED,
      &CGatewayCallbacks::OnCompleted, this, MHD_OPTION_END);
  if (!daemon_) {
    *error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port);
    Stop();
    return false;
  }
  port_ = options_.port;
  if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD)) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
      port_ = ntohs(bound.sin_port);
  }
  return true;
}

void CGateway::Stop() {
  // The workers first: each resumes its connection, and the library stops only with none
  // suspended.
  workers_.Stop();
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  head_deadline_.Stop();
  filter_.Stop();
}

// The two steps of the filter, as the Apache module runs them: headers, then the mapping of
// the physical path. Up to the point where the service would be asked, on the server's thread.
bool CGateway::Begin(CRequest* r) {
  if (r->kind != CRequest::Kind::kFile) return false;  // /metrics and /healthz ask the service
  r->pfc.cbSize = sizeof r->pfc;
  r->pfc.Revision = 1;
  r->pfc.ServerContext = r;
  r->pfc.AllocMem = AllocMem;
  r->pfc.AddResponseHeaders = AddResponseHeaders;
  isapi::HTTP_FILTER_PREPROC_HEADERS headers{GetHeader};
  // HEAD is not a GET to process (the module sees header_only the same way).
  const std::string& physical = r->doc.physical;
  if (r->method != "GET" || physical.size() >= kPhysicalPathSize) return Answer(r, physical);
  filter_.HeaderStep(&r->pfc, &headers);
  // Only the text up to its NUL is read back: no need to clear the buffer first.
  r->physical = std::make_unique_for_overwrite<char[]>(kPhysicalPathSize);
  memcpy(r->physical.get(), physical.c_str(), physical.size() + 1);
  isapi::HTTP_FILTER_URL_MAP map{r->uri.c_str(), r->physical.get(), kPhysicalPathSize};
  bool needs_service = false;
  const auto start = std::chrono::steady_clock::now();
  filter_.MemoStep(&r->pfc, &map, &needs_service);
  if (needs_service) return false;
  stats_.MappingTime(MicrosecondsSince(start));
  return Answer(r, r->physical.get());
}

// The rest, on a worker: the service's answer, then the connection goes back to its thread.
void CGateway::FinishAndResume(CRequest* r) {
  if (r->kind == CRequest::Kind::kMetrics) {
    AnswerMetrics(r);
  } else if (r->kind == CRequest::Kind::kHealth) {
    AnswerHealth(r);
  } else {
    isapi::HTTP_FILTER_URL_MAP map{r->uri.c_str(), r->physical.get(), kPhysicalPathSize};
    const auto start = std::chrono::steady_clock::now();
    filter_.ServiceStep(&r->pfc, &map);
    stats_.MappingTime(MicrosecondsSince(start));
    Answer(r, r->physical.get());
  }
  r->processed = true;
  // |r| belongs to the connection's thread again from here.
  MHD_resume_connection(r->connection);
}

bool CGateway::Answer(CRequest* r, const std::string& mapped) {
  AnswerDocument(r, mapped, mapped != r->doc.physical);
  if (r->response)
    for (const auto& [name, value] : r->filter_headers)
      MHD_add_response_header(r->response, name.c_str(), value.c_str());
  r->processed = true;
  return true;
}

void CGateway::AnswerDocument(CRequest* r, const std::string& mapped, bool processed) {
  if (processed && mapped == isapi::kNotFoundPath) {
    SetError(r, 404);
    return;
  }
  const bool nginx = options_.mode == AnswerMode::kNginx;
  if (!processed) {
    if (nginx) return Redirect(r, options_.accel_docs + EncodeUriPath(r->doc.relative));
    // The mapper checked the file's real path; the file itself is opened through it.
    char resolved[PATH_MAX + 1];
    if (!realpath(r->doc.physical.c_str(), resolved)) return SetError(r, 404);
    return SendFile(r, resolved, 0, options_.cache_control);
  }
  // The filter hands over only files of the service's result folders.
  r->outcome = Outcome::kProcessed;
  if (nginx) {
    std::string rel = RelativeTo(mapped, cache_text_);
    if (rel.empty()) rel = RelativeTo(mapped, cache_real_);
    if (!rel.empty()) return Redirect(r, options_.accel_cache + EncodeUriPath(rel));
  }
  SendFile(r, mapped, O_NOFOLLOW, options_.cache_control);
}

namespace {
constexpr char kServiceHost[] = "127.0.0.1";

void SetText(CRequest* r, unsigned status, std::string text, const char* type) {
  r->status = status;
  r->response = MHD_create_response_from_buffer(text.size(), text.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r->response, "Content-Type", type);
  MHD_add_response_header(r->response, "Cache-Control", "no-store");
}
}  // namespace

void CGateway::AnswerMetrics(CRequest* r) {
  r->outcome = Outcome::kMetrics;
  auto settings = filter_.Config().Settings();
  std::string text;
  const bool up =
      FetchServiceStats(kServiceHost, settings->port, settings->command_timeout, &text) == 0;
  if (!up) text.clear();
  const MHD_DaemonInfo* info =
      daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS) : nullptr;
  text += stats_.Render(info ? info->num_connections : 0, head_deadline_.Expired(), up,
                        filter_.MemoCounts());
  SetText(r, 200, std::move(text), "text/plain; version=0.0.4; charset=utf-8");
}

void CGateway::AnswerHealth(CRequest* r) {
  r->outcome = Outcome::kHealth;
  auto settings = filter_.Config().Settings();
  std::string text;
  if (FetchServiceStats(kServiceHost, settings->port, settings->command_timeout, &text) == 0)
    SetText(r, 200, "ok\n", "text/plain");
  else
    SetText(r, 503, "the service does not answer\n", "text/plain");
}

}  // namespace vt4::tools::vt4http
