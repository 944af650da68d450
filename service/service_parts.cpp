#include "service/service_parts.h"

#include "platform/event.h"
#include "service/config.h"

// One member per object, each created by its step and destroyed by its step.
struct CServiceParts::Objects {
  bool server = false;  // stands for the request server until it is wired in
};

CServiceParts::CServiceParts(CServiceConfig& config)
    : config_(config), objects_(std::make_unique<Objects>()) {}

CServiceParts::~CServiceParts() {
  WaitServer();
  DestroyNamedCommands();
  DestroyLogonTokens();
  DestroyDetector();
  SaveAndDestroyCache();
}

bool CServiceParts::CreateCache() { return true; }

bool CServiceParts::CreateNamedCommands() { return true; }

bool CServiceParts::CreateLogonTokens() { return true; }

bool CServiceParts::CreateDetector() { return true; }

bool CServiceParts::CreateServer() {
  objects_->server = true;
  return true;
}

bool CServiceParts::StartServer(vt4::CEvent* stop_event) { return true; }

bool CServiceParts::HasServer() const { return objects_->server; }

void CServiceParts::WaitServer() { objects_->server = false; }

void CServiceParts::DestroyNamedCommands() {}

void CServiceParts::DestroyLogonTokens() {}

void CServiceParts::DestroyDetector() { config_.SetDeviceReloadHook(nullptr); }

void CServiceParts::SaveAndDestroyCache() {}
