#include "platform/win_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace vt4::platform {

uint32_t WinErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ECANCELED:
      return kErrorOperationAborted;
    default:
      return kErrorInvalidFunction;
  }
}

uint32_t WsaErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return 0;
    case EINTR:
      return kWsaEintr;
    case EBADF:
      return kWsaEbadf;
    case EACCES:
    case EPERM:
      return kWsaEacces;
    case EFAULT:
      return kWsaEfault;
    case EINVAL:
      return kWsaEinval;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
    case EAGAIN:
      return kWsaEwouldblock;
    case EINPROGRESS:
    case EALREADY:
      return kWsaEinprogress;
    case ENOTSOCK:
      return kWsaEnotsock;
    case EMSGSIZE:
      return kWsaEmsgsize;
    case EADDRINUSE:
      return kWsaEaddrinuse;
    case EADDRNOTAVAIL:
      return kWsaEaddrnotavail;
    case ENETDOWN:
      return kWsaEnetdown;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ECONNRESET:
      return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case ENOTCONN:
      return kWsaEnotconn;
    case EPIPE:
    case ESHUTDOWN:
      return kWsaEshutdown;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kWsaEhostunreach;
    default:
      return kWsaEinval;
  }
}

uint32_t WsaErrorFromGai(int g) {
  switch (g) {
    case 0:
      return 0;
    case EAI_NONAME:
      return kWsaHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return kWsaNoData;
#endif
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_MEMORY:
      return kWsaEnobufs;
    case EAI_SYSTEM:
      return WsaErrorFromErrno(errno);
    default:
      return kWsaHostNotFound;
  }
}

std::string ErrnoText(int e) {
  char buf[256];
  const char* text = strerror_r(e, buf, sizeof buf);
  return std::string(text) + " (" + std::to_string(e) + ")";
}

}  // namespace vt4::platform
