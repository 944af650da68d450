// Result of every image operation. The numbers are part of the wire interface: clients see a
// failed image step as return code 200 + status.
#pragma once
#include <cstdint>

#include "protocol/protocol.h"

namespace vt4::imaging {

enum class ImageStatus : uint32_t {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

inline uint32_t StatusCode(ImageStatus s) { return static_cast<uint32_t>(s); }

// The return code a client sees for |s|: 0 for Ok, 200 + status otherwise.
constexpr int32_t WireCode(ImageStatus s) {
  return s == ImageStatus::Ok ? protocol::kRcSuccess
                              : protocol::kRcImageStatusBase + static_cast<int32_t>(s);
}

}  // namespace vt4::imaging
