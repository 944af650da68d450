// How the service is driven: by systemd (service mode) or from a terminal (debug mode).
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "platform/event.h"

namespace vt4::service {
class CVt4NtService;
}  // namespace vt4::service

namespace vt4::service {

// The readiness protocol of systemd over its datagram socket ($NOTIFY_SOCKET). The variable is
// read once and removed, so programs the service starts do not inherit it.
class CNotifier {
 public:
  CNotifier();
  bool Enabled() const { return !socket_path_.empty(); }
  // Sends one state text ("READY=1", "STOPPING=1"); false when nothing could be sent.
  bool Send(const char* state) const;

 private:
  std::string socket_path_;
};

// A thread that takes |signals| for the whole process (they are blocked in the calling thread,
// and so in every thread started after it) and calls |on_signal| with each one. Construct it
// before any other thread exists.
class CSignalThread {
 public:
  CSignalThread(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~CSignalThread();
  CSignalThread(const CSignalThread&) = delete;
  CSignalThread& operator=(const CSignalThread&) = delete;
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  platform::CEvent quit_;
  std::function<void(int)> on_signal_;
  std::thread thread_;
};

// True when systemd started this process ($INVOCATION_ID or $NOTIFY_SOCKET set).
bool StartedBySystemd();

// The debug console: prompts on |out_fd| and reads lines from |in_fd|; the line "x" (ended by
// LF or CR LF) sets |stop|. Ends when |stop| is set elsewhere; at the end of input it stops
// reading and leaves |stop| alone, so the service runs on until a signal stops it.
void ConsoleThread(int in_fd, int out_fd, platform::CEvent* stop);

// Debug mode: runs the service in the foreground until "x" on standard input, SIGTERM, SIGINT
// or SIGHUP.
int RunDebug(CVt4NtService& service);
// Service mode: reports ready, runs until SIGTERM or SIGINT, reports stopping, stops.
int ServiceMain(CVt4NtService& service, int argc, char** argv);

}  // namespace vt4::service
