#include "handlers/image_commands.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "cache/result_cache.h"
#include "language/command_check.h"
#include "language/expand.h"
#include "impersonation/impersonation.h"
#include "handlers/thumbnail_rule.h"
#include "language/tokenizer.h"
#include "devices/device_info.h"
#include "imaging/image.h"
#include "imaging/pipeline.h"
#include "platform/byte_stream.h"
#include "platform/text.h"
#include "protocol/protocol.h"
#include "config/config.h"

namespace Vt4Command {

using Vt4Image::CBaseImage;
using Vt4Image::ImageStatus;
namespace P = Vt4Protocol;

namespace {

constexpr int32_t kBadRequest =
    P::kRcImageStatusBase + static_cast<int32_t>(ImageStatus::InvalidParameter);

int32_t FromStatus(ImageStatus s) {
  return s == ImageStatus::Ok ? 0 : P::kRcImageStatusBase + static_cast<int32_t>(s);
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

Vt4Image::CRunContext CVt4CmdGet::RunContext() const {
  CServiceConfig& config = *services_.config;
  Vt4Image::CRunContext context;
  context.max_resize_width = config.MaxResizeWidth();
  context.max_resize_height = config.MaxResizeHeight();
  context.images_folder = config.ImagesFolder();
  context.frame_folder = config.FrameFolder();
  context.max_source_pixels = config.MaxSourcePixels();
  return context;
}

int32_t CVt4CmdGet::Run(CBaseImage& image, const CNamedCommand* named, const CParamSet& params,
                        const DeviceInfo* device) const {
  Vt4Image::CRunContext context = RunContext();
  if (device) {
    // Named-command lines take the size that went into the key: the device GET detected.
    CServiceConfig& config = *services_.config;
    context.thumb_rule = [&config, device](CParamSet& line) {
      DeviceInfo info = *device;
      return ApplyThumbnailRule(config, nullptr, nullptr, line, info, nullptr);
    };
  }
  return named ? Vt4Image::RunNamedCommand(image, *named, params, context)
               : Vt4Image::RunCommand(image, params, context);
}

void CVt4CmdGet::LogRequest(const CRequestInfo& info, int32_t code, std::u16string_view source,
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
  services_.config->Log().WriteWide(line);
}

void CVt4CmdGet::Execute(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) {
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

  // The account of the path covers the existence test and the load only; processing and
  // saving run under the service's identity.
  std::optional<CImpersonation> impersonation;
  impersonation.emplace(*services_.tokens, config, source);

  int32_t code = 0;
  int hit = 0;
  bool made = false;
  std::u16string result;
  std::optional<std::string> key = CResultCache::MakeKey(source, default_text, request_text);
  if (!key) {
    code = P::kRcSourceMissing;
  } else if (std::optional<std::u16string> cached;
             config.UseCache() && (cached = services_.cache->Lookup(*key))) {
    result = std::move(*cached);
    hit = 1;
  } else {
    CBaseImage image;
    image.SetMaxSourcePixels(config.MaxSourcePixels());
    ImageStatus loaded = image.LoadFile(source);
    impersonation.reset();
    code = FromStatus(loaded);
    if (code == 0) {
      if (has_default) code = Run(image, default_named, default_params, &device);
      // The request command runs even after the default failed; only its code is reported.
      if (has_request) code = Run(image, request_named, request_params, &device);
    }
    if (code == 0) {
      result = services_.cache->NewResultPath(source, config.UseCache());
      code =
          FromStatus(image.SaveFile(result, config.ImageJpegQuality(), config.PersistMetadata()));
      if (code == 0)
        made = true;
      else
        unlink(vt4::ToUtf8(result).c_str());  // never leave a half-written result behind
    }
  }
  impersonation.reset();

  if (code == 0) {
    if (made && config.UseCache()) services_.cache->Store(*key, result);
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

int32_t CVt4CmdExec::Encode(CBaseImage& image, const CParamSet& params, CReplyBuffer& reply) const {
  CServiceConfig& config = *services_.config;
  int32_t quality = params.GetInt(u"quality", config.ImageJpegQuality());
  std::u16string path = params.GetString(u"path");
  if (path.empty()) {
    vt4::CByteStream stream;
    int32_t code = FromStatus(image.SaveStream(params.GetLowerString(u"format"), quality,
                                               config.PersistMetadata(), &stream));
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
  int32_t code;
  {
    CImpersonation impersonation(*services_.tokens, config, path);
    code = FromStatus(image.SaveFile(path, quality, config.PersistMetadata()));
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

void CVt4CmdExec::Execute(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) {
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

  CBaseImage image;
  image.SetMaxSourcePixels(config.MaxSourcePixels());
  if (request.kind == P::kSourceServerPath) {
    ImageStatus s;
    {
      CImpersonation impersonation(*services_.tokens, config, source);
      s = image.LoadFile(source);
    }
    if (s != ImageStatus::Ok) {
      reply.SetFailure(FromStatus(s));
      LogRequest(info, FromStatus(s), source, log_text, 0, 0);
      return;
    }
  } else if (request.kind == P::kSourceCaptureUrl) {
    // Page capture is not part of this build yet: the request fails as a failed capture.
    reply.SetFailure(P::kRcCaptureFailed);
    LogRequest(info, P::kRcCaptureFailed, source, log_text, 0, TickCount() - t0,
               u"page capture is not available");
    return;
  } else if (request.kind == P::kSourceImageBytes) {
    ImageStatus s = image.LoadMemory(request.data, request.data_size);
    if (s != ImageStatus::Ok) {
      reply.SetFailure(FromStatus(s));
      LogRequest(info, FromStatus(s), source, log_text, 0, 0);
      return;
    }
  }

  int32_t code = 0;
  CTokenizer lines(commands, u"\n");
  std::u16string line;
  while (lines.Next(&line, commands.size() + 1)) {
    CParamSet params = ParseCommandText(line);
    if (params.GetLowerString(u"cmd") == u"encode") {
      code = Encode(image, params, reply);
      break;
    }
    const CNamedCommand* named = nullptr;
    std::u16string tags;
    if (ResolveCommand(params, *services_.named, &named, &tags) && !named) {
      code = P::kRcNamedCommandMissing;
    } else {
      code = Run(image, named, params, nullptr);
    }
    if (code != 0) {
      reply.SetFailure(code);
      break;
    }
  }
  LogRequest(info, code, source, log_text, 0, TickCount() - t0);
}

}  // namespace Vt4Command
