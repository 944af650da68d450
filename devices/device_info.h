#pragma once
#include <cstdint>

namespace vt4::devices {

// What the device detector learned about one user agent; all zero when nothing was detected.
struct DeviceInfo {
  int32_t detected = 0;
  int32_t res_width = 0;
  int32_t res_height = 0;
};

}  // namespace vt4::devices
