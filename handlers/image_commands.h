// GET and EXEC: the two requests the service answers. GET turns a file on this machine into a
// processed, cached result and answers its path; EXEC processes a named or sent image line by
// line and answers the encoded bytes or the path it saved to.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/render_gate.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "imaging/operation.h"
#include "server/command.h"

namespace vt4::cache {
class CResultCache;
}  // namespace vt4::cache
namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config
namespace vt4::devices {
class CDeviceDetector;
struct DeviceInfo;
}  // namespace vt4::devices
namespace vt4::imaging {
class CBaseImage;
class CWorkBound;
}  // namespace vt4::imaging
namespace vt4::impersonation {
class CLogonTokenStore;
}  // namespace vt4::impersonation
namespace vt4::metrics {
class CServiceStats;
}  // namespace vt4::metrics

namespace vt4::handlers {

class CPixelsInFlight;

// The process-wide objects the commands use; owned by the service, outliving the server.
struct CCommandServices {
  config::CServiceConfig* config = nullptr;
  cache::CResultCache* cache = nullptr;
  language::CNamedCommandStore* named = nullptr;
  impersonation::CLogonTokenStore* tokens = nullptr;
  devices::CDeviceDetector* detector = nullptr;  // null: no device is ever detected
  metrics::CServiceStats* stats = nullptr;       // null: nothing is counted
  CPixelsInFlight* pixels = nullptr;             // null: concurrent pixels unbounded
};

class CGetHandler : public server::CVt4Command {
 public:
  explicit CGetHandler(const CCommandServices& services) : services_(services) {}
  void Execute(server::CRequestInfo& info, const server::CRequestMessage& message,
               protocol::CReplyBuffer& reply) override;

 protected:
  // The operations' view of the configuration, bounded by the request's |bound| when given;
  // |device| binds the thumbnail rule of named-command lines to the device GET detected.
  imaging::CRunContext RunContext(imaging::CWorkBound* bound = nullptr,
                                  const devices::DeviceInfo* device = nullptr) const;
  // RunNamedCommand when |named| is set, else RunCommand; |device| enables the thumbnail rule
  // hook.
  int32_t Run(imaging::CBaseImage& image, const language::CNamedCommand* named,
              const language::CParamSet& params, const devices::DeviceInfo* device,
              imaging::CWorkBound* bound = nullptr) const;
  // The request's working bound: MaxRequestPixels and MaxRequestSeconds from now.
  std::unique_ptr<imaging::CWorkBound> NewWorkBound() const;
  // A request that its bound stopped ("# Request stopped: ...") is logged with its source.
  void LogBoundStop(const imaging::CWorkBound& bound, std::u16string_view source) const;
  // The pixels a request holds: reserved by its loads through Admit, given back when it has
  // gone (its image first: declare it before the image).
  struct CHeldPixels;
  // Makes |image|'s loads reserve twice the pixels they decode in |held|, waiting up to
  // PixelsInFlightWait for room; refused: 204 and "# Request refused, ..." with |source|.
  void Admit(imaging::CBaseImage& image, CHeldPixels& held, std::u16string_view source) const;
  // One render per key (cache on): true when another request's render of |key| answered
  // (|code| and |result| set, or its time limit passed: 209); false when this request must
  // render, and then |ticket| leads the render unless the cache is off.
  bool JoinRender(const std::string& key, std::u16string_view source,
                  std::optional<cache::CRenderGate::CTicket>* ticket, int32_t* code,
                  std::u16string* result) const;
  // "# <what>: <path>\r\n", the path cut to a length the log takes.
  void LogPathMessage(const char* what, std::u16string_view path) const;
  // One request-log line: "addr,code,source,command,hit,elapsed[,message]\r\n".
  void LogRequest(const server::CRequestInfo& info, int32_t code, std::u16string_view source,
                  std::u16string_view command, int hit, uint32_t elapsed,
                  std::u16string_view message = {}) const;

  CCommandServices services_;
};

class CExecHandler : public CGetHandler {
 public:
  using CGetHandler::CGetHandler;
  void Execute(server::CRequestInfo& info, const server::CRequestMessage& message,
               protocol::CReplyBuffer& reply) override;
  // The final "encode" line: the bytes into |reply|, or a file at `path` (inside the
  // SaveFolders only; 212 and a log line otherwise). Returns the code.
  int32_t Encode(imaging::CBaseImage& image, const language::CParamSet& params,
                 protocol::CReplyBuffer& reply) const;
};

// Milliseconds of a monotonic clock as an unsigned 32-bit tick count (differences survive wrap).
uint32_t TickCount();

}  // namespace vt4::handlers
