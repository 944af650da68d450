// vintor4: the image service and its own installer.
#include <malloc.h>
#include <signal.h>

#include "config/cmd_parameters.h"
#include "service/crash_report.h"
#include "service/service_main.h"
#include "service/vt4_service.h"

int main(int argc, char** argv) {
  vt4svc::InstallCrashReport("vintor4");
  // Peers that hang up must not end the process; writes report EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // A fixed mmap threshold (glibc's initial 128 KiB): left dynamic, it rises after the first
  // freed pixel buffer, so the buffers of every miss come from the thread arenas, where the
  // small cache entries stored between them pin the freed space and resident memory grows
  // with every cached result. Mapped buffers go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  CCmdParameters params;
  if (!params.Parse(argc, argv)) return 0;
  const bool silent = params.Has(u"-silent");
  CVt4NtService service;
  if (params.Has(u"-install")) {
    service.Install(CVt4NtService::kDisplayName, CVt4NtService::kDescription, silent);
  } else if (params.Has(u"-remove")) {
    service.Remove(CVt4NtService::kDisplayName, silent);
  } else if (params.Has(u"-debug")) {
    vt4svc::RunDebug(service);
  } else if (vt4svc::StartedBySystemd()) {
    vt4svc::ServiceMain(service, argc, argv);
  }
  // Started by hand without an option: there is no service manager to talk to.
  return 0;
}
