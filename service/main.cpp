// vintor4: the image service and its own installer.
#include <locale.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "config/cmd_parameters.h"
#include "service/crash_report.h"
#include "service/service_main.h"
#include "service/vt4_service.h"

using vt4::config::CCmdParameters;
using vt4::service::CVt4NtService;

namespace {

// Started by hand without an option there is no service manager to talk to: say what the
// options are. The exit stays as it was (at once, code 0).
void PrintUsage() {
  std::fputs(
      "usage: vintor4 -install [-impersonate] [-silent] | -remove [-silent] | -debug\n"
      "  -install      write and enable the systemd unit orlane_vintor4.service\n"
      "  -impersonate  with -install: a unit running as root, for [Impersonation] entries\n"
      "  -remove       stop, disable and delete that unit\n"
      "  -debug        run the service in the foreground; type x and Enter to stop\n"
      "  -silent       with -install or -remove: print no messages\n"
      "Started by systemd without an option, vintor4 runs as the service.\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // The character type of the environment's locale gives the ANSI code page (8-bit request
  // text, named command files); the C locale keeps UTF-8. Only LC_CTYPE: numbers, dates and
  // messages stay as the C locale writes them.
  setlocale(LC_CTYPE, "");
  vt4::service::InstallCrashReport("vintor4");
  // Peers that hang up must not end the process; writes report EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // A fixed mmap threshold of 4 MiB. Left dynamic, it rises to 32 MiB after the first freed
  // pixel buffer and the trim threshold with it, so each thread's heap keeps tens of megabytes
  // that malloc_trim does not give back. Fixed, full-size bitmaps (a megapixel and more) are
  // mapped and go back to the system when freed, while the small bitmaps of shrink-on-load
  // thumbnails, the read source and the decoder's buffers are reused from the arenas without
  // fresh page faults (a tenth more misses per second than at 128 KiB); what the arenas keep
  // goes back at the maintenance tick and after large requests (malloc_trim).
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);

  CCmdParameters params;
  if (!params.Parse(argc, argv)) return 0;
  const bool silent = params.Has(u"-silent");
  CVt4NtService service;
  if (params.Has(u"-install")) {
    // -impersonate: a root unit for [Impersonation] entries, still sandboxed.
    service.Install(CVt4NtService::kDisplayName, CVt4NtService::kDescription, silent,
                    params.Has(u"-impersonate"));
  } else if (params.Has(u"-remove")) {
    service.Remove(CVt4NtService::kDisplayName, silent);
  } else if (params.Has(u"-debug") || vt4::service::StartedBySystemd()) {
    // What the service makes (results, logs, the index) is for its own group and the accounts
    // sitegrant names in the folders' ACLs, not for every account.
    umask(027);
    if (params.Has(u"-debug"))
      vt4::service::RunDebug(service);
    else
      vt4::service::ServiceMain(service, argc, argv);
  } else if (!silent) {
    PrintUsage();
  }
  return 0;
}
