#include "service/vt4_service.h"

#include "platform/event.h"
#include "config/config.h"
#include "service/service_parts.h"

namespace vt4::service {

using config::CServiceConfig;

CVt4NtService::CVt4NtService(std::u16string_view key_name) : CSystemdInstaller(key_name) {}

CVt4NtService::~CVt4NtService() {
  if (config_) Stop();
}

void CVt4NtService::Start(int, char**) {
  if (config_) return;
  // The raster layer needs no start-up of its own.
  config_ = std::make_unique<CServiceConfig>();
  config_->Load();
  parts_ = std::make_unique<CServiceParts>(*config_);
  parts_->CreateCache();
  parts_->CreateNamedCommands();
  parts_->CreateLogonTokens();
  parts_->CreateDetector();
  parts_->CreateServer();
  parts_->StartServer(stop_event_);
  config_->StartWatcher(stop_event_);
  config_->Log().WriteMessage("# %s\r\n", "Service started successfully.");
}

void CVt4NtService::Stop() {
  if (!config_) return;
  parts_->WaitServer();
  // The watcher calls into the detector: it must have ended before the detector goes, however
  // long its last reload takes.
  if (!config_->WaitWatcher(10000)) config_->WaitWatcher(-1);
  // Each object is destroyed (and the cache saved) even when the server could not be made.
  parts_->DestroyNamedCommands();
  parts_->DestroyLogonTokens();
  parts_->DestroyDetector();
  parts_->SaveAndDestroyCache();
  parts_.reset();
  config_->Log().WriteMessage("# %s\r\n", "Service stopped successfully.");
  config_.reset();
}

}  // namespace vt4::service
