// The service's registration with systemd and the base of the service object. Install writes
// the unit file and enables it; Remove stops, disables and deletes it. Messages go to standard
// error unless silent.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

namespace vt4 {
class CEvent;
}

class CNtService {
 public:
  // |key_name|: the service's key, at most 127 characters ("orlane_vintor4").
  explicit CNtService(std::u16string_view key_name);
  virtual ~CNtService() = default;
  CNtService(const CNtService&) = delete;
  CNtService& operator=(const CNtService&) = delete;

  virtual void Start(int argc, char** argv) = 0;
  virtual void Stop() = 0;

  void Install(std::string_view display_name, std::string_view description, bool silent);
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
  // The unit text Install writes. Empty when |program| cannot be written into a unit safely
  // (a control character such as a line break in it).
  std::string UnitText(std::string_view display_name, std::string_view description,
                       const std::string& program) const;
  // True when systemd is the running service manager (as sd_booted tells: /run/systemd/system
  // exists, or the folder VINTOR4_SYSTEMD_DIR names).
  static bool SystemdRunning();

 private:
  // Runs systemctl with |args| (no shell); its exit status, or -1 when it could not run. Its
  // own messages are shown only when not |silent|.
  static int Systemctl(bool silent, std::initializer_list<const char*> args,
                       std::string* out = nullptr);

  std::u16string key_name_;
};
