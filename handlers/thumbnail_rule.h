// Thumbnail rules: a thumb line with thumbrule=<name> takes its size from the rule's item for
// the requesting device's screen width, and the replaced size becomes part of the cache key.
#pragma once
#include <string>
#include <string_view>

#include "language/param_set.h"
#include "devices/device_info.h"

namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config
namespace vt4::devices {
class CDeviceDetector;
}  // namespace vt4::devices

namespace vt4::handlers {

// |user_agent| null: |info| is used as it is (named-command lines after GET detected the device).
// Otherwise the agent is detected into |info| first (no detector: nothing is detected).
// |suffix| null or receives "&w=..&h=.." for the key. |params| is changed in place.
bool ApplyThumbnailRule(const config::CServiceConfig& config, devices::CDeviceDetector* detector,
                        const std::u16string* user_agent, language::CParamSet& params,
                        devices::DeviceInfo& info, std::u16string* suffix);

}  // namespace vt4::handlers
