/*
 * Builds the long-lived objects of the service, connects them by plain pointers and takes them
 * down in order. The cache, named commands, tokens and detector have to be created before
 * CreateServer, which copies their current pointers into the handlers and hooks. StartServer then
 * sets the threads going. Teardown begins with WaitServer, because those threads use the other
 * objects. The destroy steps may be repeated or run for an object that was never created.
 */
#include "service/service_parts.h"

#include <malloc.h>

#include <cstdlib>

#include "cache/result_cache.h"
#include "handlers/image_commands.h"
#include "handlers/pixels_in_flight.h"
#include "handlers/stats_command.h"
#include "impersonation/impersonation.h"
#include "imaging/command_registry.h"
#include "language/command_check.h"
#include "language/named_command.h"
#include "devices/mobile_detector.h"
#include "metrics/service_stats.h"
#include "platform/event.h"
#include "server/vt4_server.h"
#include "config/config.h"

namespace vt4::service {

using cache::CResultCache;
using config::CServiceConfig;
using server::CCommandRegistry;
using server::CVt4Server;
using server::CVt4ServerOptions;

// One member per object, each created by its step and destroyed by its step.
struct CServiceParts::Objects {
  // First, so that it outlives everything that counts into it.
  metrics::CServiceStats stats;
  // Members are destroyed in reverse order, so the server goes before everything its handlers
  // point to, even when no destroy step was called.
  std::unique_ptr<CResultCache> cache;
  std::unique_ptr<language::CNamedCommandStore> named;
  std::unique_ptr<impersonation::CLogonTokenStore> tokens;
  std::unique_ptr<devices::CDeviceTableDetector> detector;
  handlers::CPixelsInFlight pixels;  // outlives the server, whose requests hold it
  std::unique_ptr<CVt4Server> server;
};

CServiceParts::CServiceParts(CServiceConfig& config)
    : config_(config), objects_(std::make_unique<Objects>()) {}

// WaitServer has no time limit and does not set the stop event: with a started server, the event
// must be set by someone else or this blocks. Steps already taken do nothing here.
CServiceParts::~CServiceParts() {
  WaitServer();
  DestroyNamedCommands();
  DestroyLogonTokens();
  DestroyDetector();
  SaveAndDestroyCache();
}

// The statistics are attached before the index is loaded. SaveAndDestroyCache writes the index
// back to the same setting's folder.
bool CServiceParts::CreateCache() {
  objects_->cache = std::make_unique<CResultCache>(config_, &config_.Log());
  objects_->cache->SetStats(&objects_->stats);
  objects_->cache->LoadIndex(config_.CacheFolder());
  return true;
}

bool CServiceParts::CreateNamedCommands() {
  objects_->named = std::make_unique<language::CNamedCommandStore>(config_.CommandFolder(),
                                                                   imaging::BuiltInCommandList());
  // Such a file is kept (the built-in name wins by rule), but its author should hear of it.
  for (const std::string& file : language::ShadowedCommandFiles(*objects_->named))
    config_.Log().WriteMessage(
        "# Named command %s is never run: its name is part of the built-in command list.\r\n",
        file.c_str());
  return true;
}

bool CServiceParts::CreateLogonTokens() {
  // Our PAM service file; VINTOR4_PAM_DIR points at another folder holding it (tests).
  const char* pam_dir = std::getenv("VINTOR4_PAM_DIR");
  objects_->tokens =
      std::make_unique<impersonation::CLogonTokenStore>(config_.Log(), pam_dir ? pam_dir : "");
  return true;
}

// The reload hook holds a plain pointer to the detector, so it must be removed before the detector
// is destroyed.
bool CServiceParts::CreateDetector() {
  objects_->detector = std::make_unique<devices::CDeviceTableDetector>(config_);
  devices::CDeviceTableDetector* detector = objects_->detector.get();
  config_.SetDeviceReloadHook([detector] { detector->Reload(); });
  return true;
}

// Returns false when the server is not listening, yet the object stays and HasServer() is true.
// VINTOR4_MAINTENANCE_MS counts only when it parses to a positive number: "1500" makes a tick of
// 1.5 s and so an eviction every 7.5 s, while "abc" parses to 0 and leaves the default.
bool CServiceParts::CreateServer() {
  CVt4ServerOptions options;
  // Not checked here; the server limits the number to 1..16 when it starts its threads.
  options.accept_threads = config_.AcceptThreadCount();
  // Tests shorten the maintenance minute to see idle closing and eviction happen.
  if (const char* ms = std::getenv("VINTOR4_MAINTENANCE_MS"); ms && std::atoi(ms) > 0)
    options.maintenance_period = std::chrono::milliseconds(std::atoi(ms));
  objects_->server = std::make_unique<CVt4Server>(config_.Port(), config_, options);
  // Holds plain pointers as they are now. A step skipped before this one leaves a null pointer in
  // the handlers for good, even if it runs later.
  handlers::CCommandServices services;
  services.config = &config_;
  services.cache = objects_->cache.get();
  services.named = objects_->named.get();
  services.tokens = objects_->tokens.get();
  services.detector = objects_->detector.get();
  services.stats = &objects_->stats;
  services.pixels = &objects_->pixels;
  objects_->server->SetStats(&objects_->stats);
  // All registrations belong before StartServer, because Start freezes the registry.
  CCommandRegistry& commands = objects_->server->Commands();
  commands.Register(u"GET", std::make_unique<handlers::CGetHandler>(services));
  commands.Register(u"EXEC", std::make_unique<handlers::CExecHandler>(services));
  // The STATS handler is owned by this server's registry, so the captured pointer does not outlive
  // its target. The count is asked for at call time, since it is 0 until the main thread has run.
  CVt4Server* server = objects_->server.get();
  commands.Register(u"STATS", std::make_unique<handlers::CVt4CmdStats>(
                                  objects_->stats, objects_->cache.get(),
                                  [server] { return server->WorkerCount(); }));
  // The maintenance thread calls these hooks, so the cache and the configuration must live until
  // WaitServer has joined it.
  CResultCache* cache = objects_->cache.get();
  CServiceConfig* config = &config_;
  objects_->server->SetMaintenanceHooks({.evict_cache = [cache] { cache->Maintain(); },
                                         .remove_old_logs = [config] { config->RemoveOldLogs(); },
                                         // What the last bursts freed goes back to the system.
                                         .every_period = [] { malloc_trim(0); }});
  return objects_->server->Listening();
}

// False when there is no server, when it was already started or when stop_event is null.
bool CServiceParts::StartServer(platform::CEvent* stop_event) {
  return objects_->server && objects_->server->Start(stop_event);
}

bool CServiceParts::HasServer() const { return objects_->server != nullptr; }

// Waits for the threads first and destroys the server after, which also ends the handlers'
// pointers to the other parts.
void CServiceParts::WaitServer() {
  if (!objects_->server) return;
  objects_->server->WaitMainThread(-1);
  objects_->server.reset();
}

// The handlers keep a plain pointer to this store, as they do to the tokens and the detector, so
// call these steps after WaitServer.
void CServiceParts::DestroyNamedCommands() { objects_->named.reset(); }

void CServiceParts::DestroyLogonTokens() { objects_->tokens.reset(); }

void CServiceParts::DestroyDetector() {
  // The hook goes first, so a configuration reload cannot call into a destroyed detector.
  config_.SetDeviceReloadHook(nullptr);
  objects_->detector.reset();
}

// Runs after WaitServer, so no request changes the cache while its index is written. The null
// check keeps a second call, such as the destructor's, from saving again.
void CServiceParts::SaveAndDestroyCache() {
  if (!objects_->cache) return;
  objects_->cache->SaveIndex(config_.CacheFolder());
  objects_->cache.reset();
}

}  // namespace vt4::service
