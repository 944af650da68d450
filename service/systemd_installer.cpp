#include "service/systemd_installer.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "language/tokenizer.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

extern char** environ;

namespace vt4::service {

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

// "/a/b/" -> "/a/b"; relative paths are taken from |home|.
std::string AbsoluteFolder(const std::string& home, std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return path;
  return path[0] == '/' ? path : platform::JoinPath(home, path);
}

bool Inside(const std::string& folder, const std::string& path) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// The service's home: the folder VINTOR4_HOME names, or the program's.
std::string HomeFolder() {
  const char* home = getenv("VINTOR4_HOME");
  return home && *home ? std::string(home) : platform::ProgramFolder();
}

// nftw takes no context pointer; one walk runs at a time in the installer.
uid_t g_owner_uid;
gid_t g_owner_gid;

int ChownOne(const char* path, const struct stat*, int, struct FTW*) {
  lchown(path, g_owner_uid, g_owner_gid);  // symlinks themselves, never what they point at
  return 0;
}

// What the service account must be able to write, below its home.
constexpr const char* kHomeWritable[] = {"LogFiles", "TempFiles", "Cache", "Cache/nocache"};

}  // namespace

CSystemdInstaller::CSystemdInstaller(std::u16string_view key_name)
    : key_name_(key_name.substr(0, 127)) {}

void CSystemdInstaller::ShowMessage(bool silent, const char* format, ...) {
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

std::string CSystemdInstaller::LastErrorText(int err) {
  if (err == 0) return std::string();
  return platform::ErrnoText(err);
}

std::string CSystemdInstaller::UnitName() const { return platform::ToUtf8(key_name_) + ".service"; }

std::string CSystemdInstaller::UnitFolder() {
  const char* dir = getenv("VINTOR4_UNIT_DIR");
  return dir && *dir ? std::string(dir) : std::string("/etc/systemd/system");
}

std::string CSystemdInstaller::AccountName() {
  const char* name = getenv("VINTOR4_SERVICE_USER");
  return name && *name ? std::string(name) : std::string("vintor4");
}

std::vector<std::string> CSystemdInstaller::WritableFolders(const std::string& home) {
  std::vector<std::string> folders{home};
  platform::CIniFile ini;
  ini.Load(platform::JoinPath(home, "vintor4.ini"));
  std::vector<std::string> more{
      AbsoluteFolder(home, platform::ToUtf8(ini.GetString(u"Server", u"CachePath", u"", 4095)))};
  // The tokenizer points into the text: it must outlive it.
  const std::u16string saves = ini.GetString(u"ImageProcessing", u"SaveFolders", u"", 4095);
  language::CTokenizer tok(saves, u";");
  std::u16string field;
  while (tok.Next(&field, 4096, true))
    more.push_back(AbsoluteFolder(home, platform::ToUtf8(field)));
  for (std::string& f : more) {
    if (f.empty() || f == "/") continue;
    bool covered = false;
    for (const std::string& have : folders) covered = covered || Inside(have, f);
    if (!covered) folders.push_back(std::move(f));
  }
  return folders;
}

bool CSystemdInstaller::SystemdRunning() {
  // systemd makes this folder when it boots; VINTOR4_SYSTEMD_DIR names another one for tests.
  const char* dir = getenv("VINTOR4_SYSTEMD_DIR");
  struct stat st {};
  return lstat(dir && *dir ? dir : "/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CSystemdInstaller::UnitText(std::string_view display_name, std::string_view description,
                                        const std::string& program,
                                        const CUnitOptions& options) const {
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
  // A missing folder ("-") does not keep the service from starting; it cannot write there.
  std::vector<std::string> writable = options.writable;
  if (writable.empty()) writable.push_back(HomeFolder());
  std::string read_write;
  for (const std::string& folder : writable) {
    std::string quoted;
    if (folder.empty() || folder[0] != '/' || !QuoteForUnit("-" + folder, &quoted))
      return std::string();
    read_write += (read_write.empty() ? "" : " ") + quoted;
  }
  if (!options.impersonate && (options.account.empty() || !PlainLine(options.account) ||
                               options.account.find_first_of(" \"'\\%") != std::string::npos))
    return std::string();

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
  if (options.impersonate) {
    // Root for PAM and the per-thread file-system identity; nothing more than that needs.
    text +=
        "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH "
        "CAP_CHOWN CAP_FOWNER CAP_AUDIT_WRITE CAP_NET_BIND_SERVICE\n";
  } else {
    text += "User=" + options.account + "\n";
    text += "Group=" + options.account + "\n";
    text += "CapabilityBoundingSet=\n";
  }
  // Results readable by the service's group and the accounts sitegrant names, not by all.
  text += "UMask=0027\n";
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  text += "ReadWritePaths=" + read_write + "\n";
  text += "ProtectHome=read-only\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "RemoveIPC=yes\n";
  text += "PrivateMounts=yes\n";
  // The page capture's Chromium sandboxes itself in user, pid and network namespaces and
  // asks netlink about the network; it also needs chroot, so no system-call allow-list.
  text += "RestrictNamespaces=user pid net\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=~@clock @cpu-emulation @module @obsolete @raw-io @reboot @swap\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

int CSystemdInstaller::RunTool(const char* program, bool silent,
                               std::initializer_list<const char*> args, std::string* out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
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
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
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

bool CSystemdInstaller::EnsureAccount(const std::string& name, bool silent) {
  if (getpwnam(name.c_str())) return true;
  // A system account of its own, with a group of the same name, no login and no home.
  int rc =
      RunTool("useradd", silent,
              {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
               "--shell", "/usr/sbin/nologin", "--comment", "vintor4 image service", name.c_str()});
  if (rc == 0 && getpwnam(name.c_str())) return true;
  ShowMessage(silent, "useradd %s failed\n", name.c_str());
  return false;
}

void CSystemdInstaller::HandHomeTo(const std::string& account, const std::string& home) {
  const passwd* pw = getpwnam(account.c_str());
  if (!pw) return;
  g_owner_uid = pw->pw_uid;
  g_owner_gid = pw->pw_gid;
  std::vector<std::string> folders;
  for (const char* sub : kHomeWritable) {
    folders.push_back(platform::JoinPath(home, sub));
    platform::MakeFolder(folders.back());
  }
  // The CachePath is the service's wherever it lies, and so are save folders inside the home;
  // save folders elsewhere stay the operator's to grant (sitegrant -account <account>).
  platform::CIniFile ini;
  ini.Load(platform::JoinPath(home, "vintor4.ini"));
  std::string cache =
      AbsoluteFolder(home, platform::ToUtf8(ini.GetString(u"Server", u"CachePath", u"", 4095)));
  if (!cache.empty() && cache != "/") folders.push_back(cache);
  const std::u16string saves = ini.GetString(u"ImageProcessing", u"SaveFolders", u"", 4095);
  language::CTokenizer tok(saves, u";");
  std::u16string field;
  while (tok.Next(&field, 4096, true)) {
    std::string save = AbsoluteFolder(home, platform::ToUtf8(field));
    if (!save.empty() && save != home && Inside(home, save)) folders.push_back(save);
  }
  for (const std::string& folder : folders) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      nftw(folder.c_str(), ChownOne, 16, FTW_PHYS | FTW_MOUNT);
  }
  // The ini may be private (it holds impersonation passwords): its group becomes the
  // account's, with read access for the group only.
  const std::string ini_path = platform::JoinPath(home, "vintor4.ini");
  struct stat st {};
  if (lstat(ini_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != pw->pw_uid &&
      (st.st_mode & S_IROTH) == 0) {
    if (lchown(ini_path.c_str(), static_cast<uid_t>(-1), pw->pw_gid) == 0)
      chmod(ini_path.c_str(), (st.st_mode & 07777) | S_IRGRP);
  }
}

void CSystemdInstaller::Install(std::string_view display_name, std::string_view description,
                                bool silent, bool impersonate) {
  const std::string program = platform::ProgramPath();
  if (program.empty()) return;
  const std::string folder = UnitFolder();
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(folder.c_str(), W_OK) != 0) {
    int err = errno ? errno : ENOTDIR;
    ShowMessage(silent, "OpenSCManager failed - %s\n", LastErrorText(err).c_str());
    return;
  }
  const std::string home = HomeFolder();
  CUnitOptions options;
  options.impersonate = impersonate;
  options.account = AccountName();
  options.writable = WritableFolders(home);
  const std::string text = UnitText(display_name, description, program, options);
  if (text.empty()) {
    ShowMessage(silent, "CreateService failed - %s\n", LastErrorText(EINVAL).c_str());
    return;
  }
  // Written beside the unit and renamed into place, so systemd never reads half a file; an
  // installed unit is not replaced, as a registered service is not.
  const std::string path = platform::JoinPath(folder, UnitName());
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  int err = ok ? 0 : errno;
  if (ok) {
    fchmod(fd, 0644);  // whatever the installer's umask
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
  // Only where the unit will run: the account and the folders it writes.
  if (!impersonate && EnsureAccount(options.account, silent)) HandHomeTo(options.account, home);
  const std::string unit = UnitName();
  if (Systemctl(silent, {"daemon-reload"}) != 0)
    ShowMessage(silent, "systemctl daemon-reload failed\n");
  else if (Systemctl(silent, {"enable", "--quiet", unit.c_str()}) != 0)
    ShowMessage(silent, "systemctl enable %s failed\n", unit.c_str());
}

void CSystemdInstaller::Remove(std::string_view display_name, bool silent) {
  const std::string folder = UnitFolder();
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int err = errno ? errno : ENOTDIR;
    ShowMessage(silent, "OpenSCManager failed - %s\n", LastErrorText(err).c_str());
    return;
  }
  const std::string path = platform::JoinPath(folder, UnitName());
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

}  // namespace vt4::service
