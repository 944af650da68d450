// Impersonation of configured accounts around one file operation. The logon-token store
// checks an account's password once through PAM and keeps its identity (uid, gid, groups);
// CImpersonation switches the calling thread's file-system identity to it and back.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt4::config {
class CDailyLog;
class CServiceConfig;
}  // namespace vt4::config

namespace vt4::impersonation {

// An account's identity once PAM accepted its password. Read-only once stored.
struct CLogonToken {
  std::string user;  // as PAM reports it (UTF-8)
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary group included
};

class CLogonTokenStore {
 public:
  // |pam_folder|: folder holding our PAM service file "vintor4"; empty means the system's
  // (/etc/pam.d). Failures are written to |log|.
  explicit CLogonTokenStore(config::CDailyLog& log, std::string pam_folder = std::string(),
                            std::string pam_service = "vintor4");
  ~CLogonTokenStore();
  CLogonTokenStore(const CLogonTokenStore&) = delete;
  CLogonTokenStore& operator=(const CLogonTokenStore&) = delete;

  // The token for (user, password), logging the account on at the first request. The lock is
  // held across the logon, so each pair is logged on once even when requests race. Null after
  // a failed logon ("# LogonUser error: %d" in the log); nothing is stored, the next request
  // tries again.
  const CLogonToken* GetToken(std::u16string_view user, std::u16string_view password);

  // Successful and failed PAM logons made so far.
  uint64_t LogonCount() const;

 private:
  struct Key {
    std::u16string user;
    unsigned char digest[32];  // salted SHA-256 of the password: no clear copy is kept
    bool operator<(const Key& o) const;
  };
  bool DigestPassword(std::u16string_view password, unsigned char out[32]) const;
  // PAM check and account look-up; 0 or a Windows error number.
  uint32_t Logon(const std::string& user, const char* password, CLogonToken* token) const;

  config::CDailyLog& log_;
  const std::string pam_folder_;
  const std::string pam_service_;
  unsigned char salt_[16];
  mutable std::mutex lock_;
  std::map<Key, CLogonToken> tokens_;
  uint64_t logons_ = 0;
};

// Maps a PAM result onto the Windows error number that the log shows (PAM_AUTH_ERR → 1326).
uint32_t LogonErrorFromPam(int pam_result);

// The calling thread works under |token|'s file-system identity until the object is destroyed
// (or Revert is called). Only this thread changes; every way out restores the service's own
// identity. While it is active use open, stat and faccessat(AT_EACCESS), never access(), which
// checks the real uid.
class CImpersonation {
 public:
  // Looks the path up in the configuration's impersonation entries, logs the account on
  // (once per account) and impersonates. Without an entry, or after any failure (logged), the
  // thread keeps the service's identity and Active() is false; after a failure Refused() is
  // true, and the caller must not touch the path as the service.
  CImpersonation(CLogonTokenStore& store, config::CServiceConfig& config, std::u16string_view path);
  // Impersonates |token| directly; a failure is written to |log|.
  CImpersonation(const CLogonToken& token, config::CDailyLog& log);
  ~CImpersonation() { Revert(); }
  CImpersonation(const CImpersonation&) = delete;
  CImpersonation& operator=(const CImpersonation&) = delete;

  bool Active() const { return stage_ == kAll; }
  // The path has an entry, but its logon or the impersonation failed.
  bool Refused() const { return refused_; }
  // 0, or the Windows error number of the failed step (1314 when the service is not root).
  uint32_t Error() const { return error_; }
  void Revert();

 private:
  enum Stage { kNone, kGroups, kGroupsGid, kAll };
  void Impersonate(const CLogonToken& token, config::CDailyLog& log);

  Stage stage_ = kNone;
  bool refused_ = false;
  uint32_t error_ = 0;
  uid_t saved_fsuid_ = 0;
  gid_t saved_fsgid_ = 0;
  std::vector<gid_t> saved_groups_;
  config::CDailyLog* log_ = nullptr;
};

}  // namespace vt4::impersonation
