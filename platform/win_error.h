// The Windows and Winsock error numbers that clients and logs show, and errno mapped onto them.
#pragma once
#include <cstdint>
#include <string>

namespace vt4::platform {

enum WinError : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorOutOfMemory = 14,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorHandleDiskFull = 39,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorNoMoreItems = 259,
  kErrorOperationAborted = 995,
  kErrorIoPending = 997,
  kErrorNoToken = 1008,
  kErrorTimeout = 1460,
  kErrorLogonFailure = 1326,
  kErrorAccountRestriction = 1327,
  kErrorAccountDisabled = 1331,
  kErrorNoSuchUser = 1317,
  kErrorPrivilegeNotHeld = 1314,
  kErrorBadImpersonationLevel = 1346,
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEnotsock = 10038,
  kWsaEmsgsize = 10040,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEhostunreach = 10065,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoData = 11004,
};

// File-system errno → Windows error (ENOENT → 2, EACCES → 5, ENOSPC → 112 ...).
uint32_t WinErrorFromErrno(int err);
// Socket errno → Winsock error (ECONNREFUSED → 10061, ETIMEDOUT → 10060 ...).
uint32_t WsaErrorFromErrno(int err);
// getaddrinfo result → Winsock error (EAI_NONAME → 11001 ...).
uint32_t WsaErrorFromGai(int gai);
// "text (number)" for an errno value, as shown next to failed operations.
std::string ErrnoText(int err);

}  // namespace vt4::platform
