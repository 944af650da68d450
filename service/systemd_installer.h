// The service's registration with systemd and the base of the service object. Install writes
// the unit file and, where systemd runs, makes the service account, hands it the folders the
// service writes, and enables the unit; Remove stops, disables and deletes it. Messages go to
// standard error unless silent.
//
// The unit runs the service under its own system account (VINTOR4_SERVICE_USER, default
// "vintor4") in systemd's sandbox: the file system read-only but for the home, the cache and
// the save folders. Impersonation needs root (PAM and per-thread file-system identity); an
// operator who configures it installs with -impersonate, which keeps the sandbox but runs as
// root with only the capabilities impersonation needs.
#pragma once
#include <cstdarg>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vt4::platform {
class CEvent;
}  // namespace vt4::platform

namespace vt4::service {

// What the unit says beyond the program: who runs it and where it may write.
struct CUnitOptions {
  bool impersonate = false;           // run as root for [Impersonation] entries
  std::string account = "vintor4";    // the service account (unused with impersonate)
  std::vector<std::string> writable;  // ReadWritePaths; none given means the home alone
};

class CSystemdInstaller {
 public:
  // |key_name|: the service's key, at most 127 characters ("orlane_vintor4").
  explicit CSystemdInstaller(std::u16string_view key_name);
  virtual ~CSystemdInstaller() = default;
  CSystemdInstaller(const CSystemdInstaller&) = delete;
  CSystemdInstaller& operator=(const CSystemdInstaller&) = delete;

  virtual void Start(int argc, char** argv) = 0;
  virtual void Stop() = 0;

  void Install(std::string_view display_name, std::string_view description, bool silent,
               bool impersonate = false);
  void Remove(std::string_view display_name, bool silent);

  static void ShowMessage(bool silent, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // "text (number)" for |err| (an errno value); empty for 0.
  static std::string LastErrorText(int err);

  const std::u16string& KeyName() const { return key_name_; }
  // "<key>.service"
  std::string UnitName() const;
  // VINTOR4_UNIT_DIR, or /etc/systemd/system.
  static std::string UnitFolder();
  // VINTOR4_SERVICE_USER, or "vintor4".
  static std::string AccountName();
  // The unit text Install writes. Empty when |program| or a folder cannot be written into a
  // unit safely (a control character such as a line break in it).
  std::string UnitText(std::string_view display_name, std::string_view description,
                       const std::string& program,
                       const CUnitOptions& options = CUnitOptions()) const;
  // The folders the service writes: the home, and the CachePath and SaveFolders of its
  // vintor4.ini when they lie outside it.
  static std::vector<std::string> WritableFolders(const std::string& home);
  // True when systemd is the running service manager (as sd_booted tells: /run/systemd/system
  // exists, or the folder VINTOR4_SYSTEMD_DIR names).
  static bool SystemdRunning();

 private:
  // Runs |program| (found on PATH) with |args|, no shell; its exit status, or -1 when it could
  // not run. Its own messages are shown only when not |silent|.
  static int RunTool(const char* program, bool silent, std::initializer_list<const char*> args,
                     std::string* out = nullptr);
  static int Systemctl(bool silent, std::initializer_list<const char*> args,
                       std::string* out = nullptr) {
    return RunTool("systemctl", silent, args, out);
  }
  // The account, made with useradd --system when missing. False (message shown) on failure.
  static bool EnsureAccount(const std::string& name, bool silent);
  // Gives |account| the folders the service writes in |home| and lets it read the ini.
  static void HandHomeTo(const std::string& account, const std::string& home);

  std::u16string key_name_;
};

}  // namespace vt4::service
