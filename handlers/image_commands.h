// GET and EXEC: the two requests the service answers. GET turns a file on this machine into a
// processed, cached result and answers its path; EXEC processes a named or sent image line by
// line and answers the encoded bytes or the path it saved to.
#pragma once
#include <cstdint>
#include <string>

#include "language/named_command.h"
#include "language/param_set.h"
#include "imaging/operation.h"
#include "server/command.h"

class CServiceConfig;
class CResultCache;
struct DeviceInfo;
namespace Vt4Image {
class CBaseImage;
}
namespace Vt4Util {
class CVt4MobileDeviceDetector;
}

namespace Vt4Command {

class CLogonTokenStore;

// The process-wide objects the commands use; owned by the service, outliving the server.
struct CCommandServices {
  CServiceConfig* config = nullptr;
  CResultCache* cache = nullptr;
  CNamedCommandStore* named = nullptr;
  CLogonTokenStore* tokens = nullptr;
  Vt4Util::CVt4MobileDeviceDetector* detector = nullptr;  // null: no device is ever detected
};

class CVt4CmdGet : public CVt4Command {
 public:
  explicit CVt4CmdGet(const CCommandServices& services) : services_(services) {}
  void Execute(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) override;

 protected:
  // The operations' view of the configuration; |device| enables the thumbnail rule hook.
  Vt4Image::CRunContext RunContext() const;
  // RunNamedCommand when |named| is set, else RunCommand.
  int32_t Run(Vt4Image::CBaseImage& image, const CNamedCommand* named, const CParamSet& params,
              const DeviceInfo* device) const;
  // One request-log line: "addr,code,source,command,hit,elapsed[,message]\r\n".
  void LogRequest(const CRequestInfo& info, int32_t code, std::u16string_view source,
                  std::u16string_view command, int hit, uint32_t elapsed,
                  std::u16string_view message = {}) const;

  CCommandServices services_;
};

class CVt4CmdExec : public CVt4CmdGet {
 public:
  using CVt4CmdGet::CVt4CmdGet;
  void Execute(CRequestInfo& info, const CRequestMessage& message, CReplyBuffer& reply) override;
  // The final "encode" line: the bytes into |reply|, or a file at `path`. Returns the code.
  int32_t Encode(Vt4Image::CBaseImage& image, const CParamSet& params, CReplyBuffer& reply) const;
};

// Milliseconds of a monotonic clock as an unsigned 32-bit tick count (differences survive wrap).
uint32_t TickCount();

}  // namespace Vt4Command
