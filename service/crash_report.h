// The crash report: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, <folder>/<base>.dmp gets the
// signal, the fault address, the thread and a backtrace (async-signal-safe writes only); the
// signal is then raised again with its default action, so a core dump still happens where
// enabled.
#pragma once
#include <string>

namespace vt4::service {

// |folder| empty: the program's folder, else $TMPDIR, else /tmp. Installs the handlers and an
// alternate signal stack for the calling thread.
bool InstallCrashReport(const std::string& base_name, const std::string& folder = std::string());
// An alternate signal stack for the calling thread, so a stack overflow there is reported too.
// A second call on the same thread does nothing; the stack is freed when the thread ends.
void InstallCrashStackForThread();
// Path of the report file (empty before InstallCrashReport).
std::string CrashReportPath();

}  // namespace vt4::service
