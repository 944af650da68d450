#include "handlers/image_commands.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "cache/result_cache.h"
#include "capture/capture_page.h"
#include "handlers/command_lines.h"
#include "language/command_check.h"
#include "language/expand.h"
#include "impersonation/impersonation.h"
#include "handlers/pixels_in_flight.h"
#include "handlers/save_folder.h"
#include "handlers/thumbnail_rule.h"
#include "metrics/service_stats.h"
#include "devices/device_info.h"
#include "imaging/chain_turn.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "imaging/raster/work_bound.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "config/config.h"

namespace vt4::handlers {

using cache::CRenderGate;
using cache::CResultCache;
using capture::CapturePage;
using config::CServiceConfig;
using devices::DeviceInfo;
using impersonation::CImpersonation;
using language::CNamedCommand;
using language::CParamSet;
using language::Expand;
using language::IsCommandAllowed;
using language::ParseCommandText;
using language::ResolveCommand;
using protocol::CReplyBuffer;
using server::CRequestInfo;
using server::CRequestMessage;

using imaging::CBaseImage;
using imaging::ImageStatus;
namespace P = protocol;

namespace {

constexpr int32_t kBadRequest = imaging::WireCode(ImageStatus::InvalidParameter);

int32_t FromStatus(ImageStatus s) { return imaging::WireCode(s); }

// A save that SaveFolders or the target's kind refuses: 212.
constexpr int32_t kSaveRefused = imaging::WireCode(ImageStatus::AccessDenied);
// A source that can be opened but not read, as the load would answer: 210.
constexpr int32_t kSourceUnreadable = imaging::WireCode(ImageStatus::FileNotFound);

// The result format a command names with its format parameter: empty when it names none, none
// when no encoder writes it.
std::optional<std::u16string> NamedTarget(const CParamSet& params) {
  const std::u16string name = params.GetString(u"format");
  if (name.empty()) return std::u16string();
  std::u16string target = imaging::OutputFormatOfName(name);
  if (target.empty()) return std::nullopt;
  return target;
}

// A request's path names a file on this machine only when it is absolute: the service's
// working folder means nothing to a caller.
bool IsAbsolute(std::u16string_view path) { return !path.empty() && path.front() == u'/'; }

// The source as the account now in use sees it: 0 when it is a regular file it may read (its
// last write time then goes to |last_write|, for the cache key), P::kRcSourceMissing when it is
// missing, relative or no regular file (a FIFO, a device, a folder), kSourceUnreadable when it
// is there but may not be read. Opened for reading only to ask the system whether the account
// may read it: no byte is read, so the descriptor stays as it was opened.
int32_t CheckSource(std::u16string_view source, platform::FileTime* last_write) {
  if (!IsAbsolute(source)) return P::kRcSourceMissing;
  const std::string path = platform::ToUtf8(source);
  if (path.find('\0') != std::string::npos) return P::kRcSourceMissing;
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? kSourceUnreadable : P::kRcSourceMissing;
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) return P::kRcSourceMissing;
  *last_write = platform::FileTimeFromTimespec(st.st_mtim);
  return 0;
}

void AppendNumber(std::u16string& out, int64_t v) {
  for (char c : std::to_string(v)) out += static_cast<char16_t>(c);
}

bool SetBytes(CReplyBuffer& reply, const P::Bytes& bytes) {
  return reply.SetReply(bytes.data(), bytes.size());
}

// A UTF-16LE text inside |size| bytes, up to its zero unit (the data of EXEC kinds 1 and 2).
std::u16string TextOfData(const uint8_t* data, uint32_t size) {
  std::u16string out;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    out += c;
  }
  return out;
}

}  // namespace

uint32_t TickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(ms);
}

std::unique_ptr<imaging::CWorkBound> CGetHandler::NewWorkBound() const {
  const CServiceConfig& config = *services_.config;
  return std::make_unique<imaging::CWorkBound>(config.MaxRequestPixels(),
                                               int64_t{config.MaxRequestSeconds()} * 1000);
}

void CGetHandler::LogPathMessage(const char* what, std::u16string_view path) const {
  std::string text = platform::ToUtf8(path);
  if (text.size() > 700) text = text.substr(0, 700) + "...";
  services_.config->Log().WriteMessage("# %s: %s\r\n", what, text.c_str());
}

void CGetHandler::LogBoundStop(const imaging::CWorkBound& bound, std::u16string_view source) const {
  const CServiceConfig& config = *services_.config;
  char what[160];
  switch (bound.Stopped()) {
    case imaging::CWorkBound::Stop::kPixels:
      snprintf(what, sizeof what, "Request stopped, over its pixel budget (MaxRequestPixels=%lld)",
               static_cast<long long>(config.MaxRequestPixels()));
      break;
    case imaging::CWorkBound::Stop::kTime:
      snprintf(what, sizeof what, "Request stopped, past its time limit (MaxRequestSeconds=%d)",
               static_cast<int>(config.MaxRequestSeconds()));
      break;
    case imaging::CWorkBound::Stop::kNone:
      return;
  }
  LogPathMessage(what, source);
}

imaging::CRunContext CGetHandler::RunContext(imaging::CWorkBound* bound,
                                             const DeviceInfo* device) const {
  CServiceConfig& config = *services_.config;
  imaging::CRunContext context = RunContextOf(config, bound);
  if (device) {
    // Named-command lines take the size that went into the key: the device GET detected.
    context.thumb_rule = [&config, device](CParamSet& line) {
      DeviceInfo info = *device;
      return ApplyThumbnailRule(config, nullptr, nullptr, line, info, nullptr);
    };
  }
  return context;
}

int32_t CGetHandler::Run(CBaseImage& image, const CNamedCommand* named, const CParamSet& params,
                         const DeviceInfo* device, imaging::CWorkBound* bound) const {
  imaging::CRunContext context = RunContext(bound, device);
  return named ? imaging::RunNamedCommand(image, *named, params, context)
               : imaging::RunCommand(image, params, context);
}

struct CGetHandler::CHeldPixels {
  // A decode this large leaves freed pages worth giving back at once, not at the next tick.
  static constexpr int64_t kLargeDecode = 16000000;
  CHeldPixels() = default;
  CHeldPixels(const CHeldPixels&) = delete;
  ~CHeldPixels() {
    reservation.Release();
    if (decoded >= kLargeDecode) malloc_trim(0);
  }
  CPixelsInFlight::CReservation reservation;
  int64_t decoded = 0;  // the largest decode
};

void CGetHandler::Admit(CBaseImage& image, CHeldPixels& held, std::u16string_view source) const {
  image.SetLoadAdmission([this, &held, source = std::u16string(source)](int64_t pixels) {
    held.decoded = std::max(held.decoded, pixels);
    if (!services_.pixels) return ImageStatus::Ok;
    const CServiceConfig& config = *services_.config;
    const int64_t limit = config.MaxPixelsInFlight();
    const int32_t wait = config.PixelsInFlightWait();
    // A second load of the request (a reload at full size) holds the larger of the two.
    if (services_.pixels->Reserve(std::max(2 * pixels, held.reservation.Pixels()), limit,
                                  CPixelsInFlight::Clock::now() + std::chrono::seconds(wait),
                                  &held.reservation))
      return ImageStatus::Ok;
    char what[200];
    snprintf(what, sizeof what,
             "Request refused, too many pixels in flight (MaxPixelsInFlight=%lld, "
             "PixelsInFlightWait=%d, wanted %lld)",
             static_cast<long long>(limit), static_cast<int>(wait),
             static_cast<long long>(2 * pixels));
    LogPathMessage(what, source);
    return ImageStatus::ObjectBusy;
  });
}

bool CGetHandler::JoinRender(const std::string& key, std::u16string_view source,
                             std::optional<CRenderGate::CTicket>* ticket, int32_t* code,
                             std::u16string* result) const {
  const CServiceConfig& config = *services_.config;
  if (!config.UseCache()) return false;
  // A leader's waiters wait no longer than its own time limit, which starts about now.
  std::optional<CRenderGate::Clock::time_point> deadline;
  if (const int32_t seconds = config.MaxRequestSeconds(); seconds > 0)
    deadline = CRenderGate::Clock::now() + std::chrono::seconds(seconds);
  ticket->emplace(services_.cache->Renders().Enter(key, deadline));
  CRenderGate::CTicket& t = **ticket;
  if (t.Leads()) {
    // A render that ended between the lookup and now has stored its result already.
    std::optional<std::u16string> stored = services_.cache->Lookup(key);
    if (!stored) return false;
    t.Finish(0, *stored);
    *code = 0;
    *result = std::move(*stored);
    return true;
  }
  if (t.TimedOut()) {
    char what[160];
    snprintf(what, sizeof what,
             "Request stopped, the render it waited for passed its time limit "
             "(MaxRequestSeconds=%d)",
             static_cast<int>(config.MaxRequestSeconds()));
    LogPathMessage(what, source);
    *code = imaging::WireCode(ImageStatus::Aborted);
    return true;
  }
  *code = t.Result().code;
  if (*code == 0) *result = t.Result().path;
  return true;
}

void CGetHandler::LogRequest(const CRequestInfo& info, int32_t code, std::u16string_view source,
                             std::u16string_view command, int hit, uint32_t elapsed,
                             std::u16string_view message) const {
  if (!services_.config->RequestLogging()) return;
  std::u16string line;
  line.reserve(info.client_address.size() + source.size() + command.size() + message.size() + 32);
  line += info.client_address;
  line += u',';
  AppendNumber(line, code);
  line += u',';
  line += source;
  line += u',';
  line += command;
  line += u',';
  AppendNumber(line, hit);
  line += u',';
  AppendNumber(line, elapsed);
  if (!message.empty()) {
    line += u',';
    line += message;
  }
  line += u"\r\n";
  services_.config->Log().WriteRequestLine(line);
}

void CGetHandler::Execute(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) {
  const uint32_t t0 = TickCount();
  CServiceConfig& config = *services_.config;
  P::GetRequest request;
  if (!P::ReadGetRequest(message.data, message.size, &request)) {
    // A body whose strings run past it, or that do not convert from their code page.
    reply.SetFailure(kBadRequest);
    LogRequest(info, kBadRequest, u"", u"", 0, 0);
    return;
  }
  const std::u16string& source = request.path;
  const std::u16string& query = request.query;
  const std::u16string& agent = request.agent;

  std::u16string default_text, request_text = query, tags;
  CParamSet default_params, request_params;
  bool has_default = false, has_request = false;
  const CNamedCommand* default_named = nullptr;
  const CNamedCommand* request_named = nullptr;
  DeviceInfo device;
  auto refuse = [&](int32_t code) {
    reply.SetFailure(code);
    LogRequest(info, code, source, query, 0, 0);
  };

  if (std::optional<std::u16string> found = config.FindDefaultCommand(source)) {
    default_text = std::move(*found);
    default_params = ParseCommandText(default_text);
    has_default = true;
    if (ResolveCommand(default_params, *services_.named, &default_named, &tags)) {
      if (!default_named) return refuse(P::kRcNamedCommandMissing);
      default_text += tags;
    }
  }

  if (!query.empty()) {
    request_params = ParseCommandText(query);
    has_request = true;
    if (!IsCommandAllowed(config.AvailableCommands(), request_params.GetLowerString(u"cmd")))
      return refuse(P::kRcNotAllowed);
    if (ResolveCommand(request_params, *services_.named, &request_named, &tags)) {
      if (!request_named) return refuse(P::kRcNamedCommandMissing);
      request_text += tags;
      // The device size of the first thumbnail line that a rule changes goes into the key.
      for (int i = 0;; ++i) {
        CParamSet line;
        if (!Expand(*request_named, i, request_params, line)) break;
        std::u16string suffix;
        if (ApplyThumbnailRule(config, services_.detector, &agent, line, device, &suffix)) {
          default_text += suffix;
          break;
        }
      }
    } else {
      std::u16string suffix;
      if (ApplyThumbnailRule(config, services_.detector, &agent, request_params, device, &suffix))
        request_text += suffix;
    }
  }
  // The request's format wins over the folder default's; both are in the key through the text.
  std::optional<std::u16string> target =
      has_request ? NamedTarget(request_params) : std::u16string();
  if (target && target->empty() && has_default) target = NamedTarget(default_params);
  if (!target) return refuse(kBadRequest);
  // A format alone (what the web filter adds for a browser to a URL without a command) converts
  // the source: there is no request command to run.
  if (has_request && !request_params.Has(u"cmd") && request_params.Has(u"format"))
    has_request = false;

  // The account of the path covers the existence test, the check that it may read the file
  // (so a cached result is served only to requests that could read the source) and the load.
  // The cache lookup, processing and saving run under the service's identity: they touch only
  // the cache's own files. A path with an entry whose logon or impersonation fails is refused
  // as unreadable, never touched as the service.
  std::optional<CImpersonation> impersonation;
  auto as_account = [&] {
    impersonation.emplace(*services_.tokens, config, source);
    if (!impersonation->Refused()) return true;
    LogPathMessage("Impersonation failed, source refused", source);
    return false;
  };

  int32_t code = 0;
  int hit = 0;
  bool made = false;
  std::u16string result;
  std::optional<std::string> key;
  platform::FileTime source_time = 0;
  std::unique_ptr<imaging::CWorkBound> bound;
  std::optional<CRenderGate::CTicket> render;  // leading the render of |key|
  if (!as_account()) {
    code = P::kRcSourceMissing;
  } else if ((code = CheckSource(source, &source_time)) != 0) {
    // Missing, relative, no regular file, or not readable for the account: the code says which.
  } else {
    key = CResultCache::MakeKey(source_time, source, default_text, request_text);
    impersonation.reset();
    std::optional<std::u16string> cached;
    if (config.UseCache()) cached = services_.cache->Lookup(*key);
    if (services_.stats && config.UseCache())
      cached ? services_.stats->CacheHit() : services_.stats->CacheMiss();
    if (cached) {
      result = std::move(*cached);
      hit = 1;
    } else if (JoinRender(*key, source, &render, &code, &result)) {
      hit = code == 0 ? 1 : 0;   // another request's render answered, as a hit would
    } else if (!as_account()) {  // the entry changed (a reload) since the check
      code = P::kRcSourceMissing;
    } else {
      bound = NewWorkBound();
      CHeldPixels held;
      CBaseImage image;
      image.SetMaxSourcePixels(config.MaxSourcePixels());
      image.SetAutoOrient(config.AutoRotate() || request_params.GetBool(u"autorotate"));
      image.SetConvertProfiles(config.ConvertIccProfiles());
      Admit(image, held, source);
      // Shrink-on-load for the first line of the default, then the request command.
      const imaging::CChainStep steps[] = {
          {default_named, has_default ? &default_params : nullptr},
          {request_named, has_request ? &request_params : nullptr}};
      image.SetHintPlanner(imaging::ShrinkPlanner(steps, RunContext(nullptr, &device)));
      // Only turns and flips into a JPEG: moved in the DCT domain, and the chain is not run.
      if (config.LosslessJpegTurns() && (target->empty() || *target == u"jpg"))
        image.SetLosslessTurn(imaging::ChainTurn(steps));
      ImageStatus loaded;
      {
        metrics::CPhaseTimer timer(services_.stats, metrics::Phase::kDecode);
        loaded = image.LoadFile(source);
      }
      impersonation.reset();
      code = FromStatus(loaded);
      if (code == 0 && !image.Turned()) {
        metrics::CPhaseTimer timer(services_.stats, metrics::Phase::kProcess);
        if (has_default) code = Run(image, default_named, default_params, &device, bound.get());
        // The request command runs even after the default failed; only its code is reported.
        // A default that failed before its thumbnail leaves the reduced source: the request
        // command gets the full one, as without the shortcut (unless the bound stopped the
        // request, which then ends whatever it has).
        if (has_request && code != 0 && image.Reduced() &&
            bound->Stopped() == imaging::CWorkBound::Stop::kNone) {
          image.SetHintPlanner({});
          loaded = as_account() ? image.LoadFile(source) : ImageStatus::FileNotFound;
          impersonation.reset();
          if (loaded != ImageStatus::Ok) has_request = false;
        }
        if (has_request) code = Run(image, request_named, request_params, &device, bound.get());
      }
      if (code != 0) LogBoundStop(*bound, source);
      if (code == 0) {
        result = services_.cache->NewResultPath(source, config.UseCache(), *target);
        metrics::CPhaseTimer timer(services_.stats, metrics::Phase::kEncode);
        code = FromStatus(image.SaveFile(result,
                                         config.DefaultQuality(imaging::OutputFormatOfPath(result)),
                                         config.PersistMetadata(), EncodeOptionsOf(config, false)));
        if (code == 0)
          made = true;
        else
          services_.cache->DiscardResult(result);  // no half-written result; logs a full disk
      }
    }
  }
  impersonation.reset();

  if (code == 0 && made && config.UseCache()) services_.cache->Store(*key, result);
  if (render) render->Finish(code, result);  // the requests that waited answer the same
  if (code == 0) {
    P::Bytes bytes;
    bool built =
        request.version == P::kVersionUtf16
            ? P::BuildTextReply(result, &bytes)
            : P::BuildCodePageTextReply(result, static_cast<uint32_t>(request.code_page), &bytes);
    if (!built || !SetBytes(reply, bytes)) code = kBadRequest;
  }
  if (code != 0) reply.SetFailure(code);
  LogRequest(info, code, source, query, hit, TickCount() - t0);
}

int32_t CExecHandler::Encode(CBaseImage& image, const CParamSet& params,
                             CReplyBuffer& reply) const {
  CServiceConfig& config = *services_.config;
  std::u16string path = params.GetString(u"path");
  const std::u16string format = params.GetLowerString(u"format");
  const int32_t quality = EncodeQualityOf(config, params);
  const imaging::EncodeOptions options = EncodeOptionsOf(config, params.GetBool(u"lossless"));
  if (path.empty()) {
    platform::CByteStream stream;
    int32_t code =
        FromStatus(image.SaveStream(format, quality, config.PersistMetadata(), &stream, options));
    if (code != 0) {
      reply.SetFailure(code);
      return code;
    }
    // Header, body type 2, byte count, then the encoded bytes copied once.
    const uint32_t m = static_cast<uint32_t>(stream.Size());
    const size_t total = P::kReplyHeaderSize + 6 + m;
    uint8_t* out = reply.Allocate(total);
    if (!out) {
      reply.SetFailure(P::kRcStreamFailed);
      return P::kRcStreamFailed;
    }
    std::memcpy(out, P::kMagic, 4);
    P::StoreI32(out + 4, 0);
    P::StoreI32(out + 8, static_cast<int32_t>(6 + m));
    P::StoreU16(out + 12, static_cast<uint16_t>(P::kBodyBinary));
    P::StoreU32(out + 14, m);
    if (m) std::memcpy(out + 18, stream.Data(), m);
    return 0;
  }
  int32_t code = kSaveRefused;  // every branch below sets it; the compiler cannot tell
  {
    // The folder check and the write both run as the account of the target's entry.
    CImpersonation impersonation(*services_.tokens, config, path);
    CSaveTarget target;
    std::string why;
    if (impersonation.Refused()) {
      LogPathMessage("Impersonation failed, save refused", path);
      code = kSaveRefused;
    } else {
      switch (target.Open(config.SaveFolders(), platform::ToUtf8(path), &why)) {
        case CSaveTarget::Result::kRefused:
          LogPathMessage(("Save refused, " + why).c_str(), path);
          code = kSaveRefused;
          break;
        case CSaveTarget::Result::kFolderMissing:
          code = FromStatus(ImageStatus::Win32Error);  // as the write into no folder fails
          break;
        case CSaveTarget::Result::kOk:
          code = FromStatus(image.SaveFileAt(target.Folder(), target.Name(), quality,
                                             config.PersistMetadata(), options));
          if (code == kSaveRefused)
            LogPathMessage("Save refused, the name is a link or not a regular file", path);
          break;
      }
    }
  }
  if (code != 0) {
    reply.SetFailure(code);
    return code;
  }
  P::Bytes bytes;
  if (!P::BuildTypedTextReply(path, &bytes) || !SetBytes(reply, bytes)) {
    reply.SetFailure(kBadRequest);
    return kBadRequest;
  }
  return 0;
}

void CExecHandler::Execute(CRequestInfo& info, const CRequestMessage& message,
                           CReplyBuffer& reply) {
  const uint32_t t0 = TickCount();
  CServiceConfig& config = *services_.config;
  P::ExecRequest request;
  if (!P::ReadExecRequest(message.data, message.size, &request)) {
    reply.SetFailure(kBadRequest);
    LogRequest(info, kBadRequest, u"BLOB", u"", 0, 0);
    return;
  }
  const std::u16string& commands = request.command_string;
  std::u16string log_text = commands;
  if (commands.find(u'\n', 1) != std::u16string::npos)
    log_text = commands.substr(0, commands.find(u'\n')) + u"...";
  const bool named_source =
      request.kind == P::kSourceServerPath || request.kind == P::kSourceCaptureUrl;
  const std::u16string source =
      named_source ? TextOfData(request.data, request.data_size) : u"BLOB";

  std::unique_ptr<imaging::CWorkBound> bound = NewWorkBound();
  CHeldPixels held;
  CBaseImage image;
  image.SetMaxSourcePixels(config.MaxSourcePixels());
  image.SetConvertProfiles(config.ConvertIccProfiles());
  Admit(image, held, source);
  PrepareLoad(commands, services_.named, config, image);
  if (request.kind == P::kSourceServerPath) {
    // A relative path, or one whose impersonation fails, answers as a file that cannot be
    // read (210), without touching it.
    ImageStatus s = ImageStatus::FileNotFound;
    if (IsAbsolute(source)) {
      CImpersonation impersonation(*services_.tokens, config, source);
      if (impersonation.Refused())
        LogPathMessage("Impersonation failed, source refused", source);
      else {
        metrics::CPhaseTimer timer(services_.stats, metrics::Phase::kDecode);
        s = image.LoadFile(source);
      }
    }
    if (s != ImageStatus::Ok) {
      reply.SetFailure(FromStatus(s));
      LogRequest(info, FromStatus(s), source, log_text, 0, 0);
      return;
    }
  } else if (request.kind == P::kSourceCaptureUrl) {
    std::u16string capture_message = u"no capture process for this thread";
    if (!info.page_snap || !CapturePage(*info.page_snap, image.Id(), source, request.parameter,
                                        image, &capture_message)) {
      if (services_.stats) services_.stats->Capture(false);
      reply.SetFailure(P::kRcCaptureFailed);
      LogRequest(info, P::kRcCaptureFailed, source, log_text, 0, TickCount() - t0, capture_message);
      return;
    }
    if (services_.stats) services_.stats->Capture(true);
  } else if (request.kind == P::kSourceImageBytes) {
    ImageStatus s;
    {
      metrics::CPhaseTimer timer(services_.stats, metrics::Phase::kDecode);
      s = image.LoadMemory(request.data, request.data_size);
    }
    if (s != ImageStatus::Ok) {
      reply.SetFailure(FromStatus(s));
      LogRequest(info, FromStatus(s), source, log_text, 0, 0);
      return;
    }
  }

  const CLinesOutcome outcome =
      RunCommandLines(commands, image, services_.named, RunContext(bound.get()), services_.stats,
                      [&](const CParamSet& line) { return Encode(image, line, reply); });
  if (outcome.code != 0 && !outcome.encoded) {
    LogBoundStop(*bound, source);
    reply.SetFailure(outcome.code);
  }
  LogRequest(info, outcome.code, source, log_text, 0, TickCount() - t0);
}

}  // namespace vt4::handlers
