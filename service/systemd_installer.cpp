#include "service/systemd_installer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

extern char** environ;

namespace {

// Quoted for a unit file: specifiers (%) doubled, backslashes and quotes escaped. Control
// characters would end the line and open a new setting, so they are refused.
bool QuoteForUnit(std::string_view s, std::string* out) {
  out->assign(1, '"');
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '%')
      *out += "%%";
    else if (c == '\\' || c == '"') {
      *out += '\\';
      *out += c;
    } else
      *out += c;
  }
  *out += '"';
  return true;
}

// systemd takes no quotes or backslashes in the name of the program it starts.
bool ExecutableNameSafe(std::string_view program) {
  return program.find_first_of("\"'\\") == std::string_view::npos;
}

bool PlainLine(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Unit settings expand specifiers in most values.
std::string EscapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

}  // namespace

CNtService::CNtService(std::u16string_view key_name) : key_name_(key_name.substr(0, 127)) {}

void CNtService::ShowMessage(bool silent, const char* format, ...) {
  if (silent) return;
  char text[513];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  fputs(text, stderr);
  fflush(stderr);
}

std::string CNtService::LastErrorText(int err) {
  if (err == 0) return std::string();
  return vt4::ErrnoText(err);
}

std::string CNtService::UnitName() const { return vt4::ToUtf8(key_name_) + ".service"; }

std::string CNtService::UnitFolder() {
  const char* dir = getenv("VINTOR4_UNIT_DIR");
  return dir && *dir ? std::string(dir) : std::string("/etc/systemd/system");
}

bool CNtService::SystemdRunning() {
  // systemd makes this folder when it boots; VINTOR4_SYSTEMD_DIR names another one for tests.
  const char* dir = getenv("VINTOR4_SYSTEMD_DIR");
  struct stat st {};
  return lstat(dir && *dir ? dir : "/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CNtService::UnitText(std::string_view display_name, std::string_view description,
                                 const std::string& program) const {
  std::string exec;
  if (!ExecutableNameSafe(program) || !QuoteForUnit(program, &exec) || !PlainLine(display_name) ||
      !PlainLine(description))
    return std::string();
  std::string environment;
  if (const char* home = getenv("VINTOR4_HOME"); home && *home) {
    std::string quoted;
    if (!QuoteForUnit(std::string("VINTOR4_HOME=") + home, &quoted)) return std::string();
    environment = "Environment=" + quoted + "\n";
  }
  std::string text;
  text += "# " + std::string(description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + EscapePercent(display_name) + "\n";
  text += "After=network.target\n";
  // Restarts after a failure, 3 s apart; the count of restarts is reset after 100 s.
  text += "StartLimitIntervalSec=100\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + exec + "\n";
  text += environment;
  text += "Restart=on-failure\n";
  text += "RestartSec=3\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

int CNtService::Systemctl(bool silent, std::initializer_list<const char*> args, std::string* out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("systemctl"));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  int pipe_fd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDOUT_FILENO);
  } else if (silent) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (silent) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(pipe_fd[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    close(pipe_fd[0]);
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CNtService::Install(std::string_view display_name, std::string_view description, bool silent) {
  const std::string program = vt4::ProgramPath();
  if (program.empty()) return;
  const std::string folder = UnitFolder();
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(folder.c_str(), W_OK) != 0) {
    int err = errno ? errno : ENOTDIR;
    ShowMessage(silent, "OpenSCManager failed - %s\n", LastErrorText(err).c_str());
    return;
  }
  const std::string text = UnitText(display_name, description, program);
  if (text.empty()) {
    ShowMessage(silent, "CreateService failed - %s\n", LastErrorText(EINVAL).c_str());
    return;
  }
  // Written beside the unit and renamed into place, so systemd never reads half a file; an
  // installed unit is not replaced, as a registered service is not.
  const std::string path = vt4::JoinPath(folder, UnitName());
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  int err = ok ? 0 : errno;
  if (ok) {
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) err = errno ? errno : ENOSPC;
    if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && link(temp.c_str(), path.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    unlink(temp.c_str());
  }
  if (!ok) {
    ShowMessage(silent, "CreateService failed - %s\n", LastErrorText(err).c_str());
    return;
  }
  const std::string name(display_name);
  ShowMessage(silent, "%s installed.\n", name.c_str());
  if (!SystemdRunning()) return;
  const std::string unit = UnitName();
  if (Systemctl(silent, {"daemon-reload"}) != 0)
    ShowMessage(silent, "systemctl daemon-reload failed\n");
  else if (Systemctl(silent, {"enable", "--quiet", unit.c_str()}) != 0)
    ShowMessage(silent, "systemctl enable %s failed\n", unit.c_str());
}

void CNtService::Remove(std::string_view display_name, bool silent) {
  const std::string folder = UnitFolder();
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int err = errno ? errno : ENOTDIR;
    ShowMessage(silent, "OpenSCManager failed - %s\n", LastErrorText(err).c_str());
    return;
  }
  const std::string path = vt4::JoinPath(folder, UnitName());
  if (lstat(path.c_str(), &st) != 0) {
    ShowMessage(silent, "OpenService failed - %s\n", LastErrorText(errno).c_str());
    return;
  }
  const std::string name(display_name);
  const std::string unit = UnitName();
  const bool systemd = SystemdRunning();
  if (systemd) {
    std::string state;
    Systemctl(silent, {"is-active", unit.c_str()}, &state);
    // A service that does not run takes no stop request; nothing is shown then.
    if ((state == "active" || state == "activating" || state == "reloading") &&
        Systemctl(silent, {"stop", "--no-block", unit.c_str()}) == 0) {
      do {
        sleep(1);
        state.clear();
      } while (Systemctl(silent, {"is-active", unit.c_str()}, &state) >= 0 &&
               state == "deactivating");
      if (state == "inactive" || state == "failed")
        ShowMessage(silent, "\n%s stopped.\n", name.c_str());
      else
        ShowMessage(silent, "\n%s failed to stop.\n", name.c_str());
    }
    Systemctl(silent, {"disable", "--quiet", unit.c_str()});
  }
  if (unlink(path.c_str()) == 0)
    ShowMessage(silent, "%s removed.\n", name.c_str());
  else
    ShowMessage(silent, "DeleteService failed - %s\n", LastErrorText(errno).c_str());
  if (systemd) Systemctl(silent, {"daemon-reload"});
}
