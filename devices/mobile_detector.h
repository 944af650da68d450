// Maps a user agent to a screen size with the device table mdevice.xml. Answers are cached per
// lower-cased user agent until the next load; agents not recognised precisely can be logged to
// notdetected.log. One lock guards the table and the cache.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devices/device_info.h"
#include "devices/tag_element.h"

namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config

namespace vt4::devices {

class CDeviceDetector {
 public:
  virtual ~CDeviceDetector() = default;
  // Fills |info|; returns info->detected.
  virtual int32_t Detect(std::u16string_view user_agent, DeviceInfo* info) = 0;

 protected:
  std::mutex lock_;
};

class CDeviceTableDetector : public CDeviceDetector {
 public:
  // Files larger than this are not read (the previous table stays).
  static constexpr uint64_t kMaxDeviceFileBytes = 64ull << 20;
  // The cache is emptied when it would grow past either bound.
  static constexpr size_t kMaxCachedAgents = 65536;
  static constexpr size_t kMaxCachedUnits = 16u << 20;

  // Reads DeviceFilePath(); AgentLogging() and LogFolder() are consulted at each Detect.
  explicit CDeviceTableDetector(const config::CServiceConfig& config);
  ~CDeviceTableDetector() override;

  int32_t Detect(std::u16string_view user_agent, DeviceInfo* info) override;

  // Reads mdevice.xml anew and empties the cache. When the file cannot be read the table read
  // before stays in use. Returns whether the file was read.
  bool LoadDevices();
  // What the configuration watcher calls when mdevice.xml changed.
  bool Reload() { return LoadDevices(); }

  size_t CachedAgentCount();

  // The table in the positional form Detect walks; built once per load.
  struct Model {
    std::vector<std::u16string> pieces;  // lower case
    DeviceInfo info;
  };
  struct Family {
    std::u16string agent;  // lower case; empty matches every agent
    DeviceInfo info;
    bool has_models = false;
    std::vector<Model> models;
  };

 private:
  void LogAgent(std::u16string_view user_agent);

  const config::CServiceConfig& config_;
  std::unique_ptr<CTagElement> root_;
  std::vector<Family> families_;
  std::unordered_map<std::u16string, DeviceInfo> cache_;
  size_t cached_units_ = 0;
};

}  // namespace vt4::devices
