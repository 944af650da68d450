// The vintor4 service object: the start and stop sequences over the configuration and the
// parts of the other subsystems.
#pragma once
#include <memory>

#include "service/systemd_installer.h"

namespace vt4::config {
class CServiceConfig;
}  // namespace vt4::config
namespace vt4::platform {
class CEvent;
}  // namespace vt4::platform

namespace vt4::service {

class CServiceParts;

class CVt4NtService : public CSystemdInstaller {
 public:
  static constexpr char16_t kKeyName[] = u"orlane_vintor4";
  static constexpr char kDisplayName[] = "Orlane Vintor 4 Service";
  static constexpr char kDescription[] =
      "The Vintor is a server-based image processing endgine that provide lots of functionality "
      "for imaging  in conjunction with the IIS.";

  explicit CVt4NtService(std::u16string_view key_name = kKeyName);
  ~CVt4NtService() override;

  // The process-wide stop event; set before Start by whoever drives the service.
  void SetStopEvent(platform::CEvent* stop_event) { stop_event_ = stop_event; }
  // The arguments are ignored.
  void Start(int argc, char** argv) override;
  void Stop() override;

  // Null outside Start ... Stop.
  config::CServiceConfig* Config() { return config_.get(); }
  CServiceParts* Parts() { return parts_.get(); }

 private:
  platform::CEvent* stop_event_ = nullptr;
  std::unique_ptr<config::CServiceConfig> config_;
  std::unique_ptr<CServiceParts> parts_;
};

}  // namespace vt4::service
