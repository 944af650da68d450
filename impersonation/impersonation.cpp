/*
 * Checks configured accounts through PAM, caches the identities found, and lends one to the
 * calling thread for file access. A path's entry yields a user and password; the token store
 * answers from its map or runs a PAM logon followed by the passwd and group look-ups. The thread
 * then takes on the token's groups, fsgid and fsuid in that order, recording each stage so that a
 * failure or the end of the object undoes just what was changed. Requests share the token map
 * under one lock, while the switched identity belongs to a single thread.
 */
#include "impersonation/impersonation.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/text.h"
#include "platform/win_error.h"
#include "config/config.h"
#include "config/daily_log.h"

namespace vt4::impersonation {

using config::CDailyLog;
using config::CServiceConfig;

namespace {

constexpr uint32_t kErrorInternal = 1359;            // ERROR_INTERNAL_ERROR
constexpr uint32_t kErrorNoLogonServers = 1311;      // ERROR_NO_LOGON_SERVERS
constexpr uint32_t kErrorPasswordExpired = 1330;     // ERROR_PASSWORD_EXPIRED
constexpr uint32_t kErrorAccountExpired = 1793;      // ERROR_ACCOUNT_EXPIRED
constexpr uint32_t kErrorPasswordMustChange = 1907;  // ERROR_PASSWORD_MUST_CHANGE
constexpr uint32_t kErrorAccountLockedOut = 1909;    // ERROR_ACCOUNT_LOCKED_OUT

// A secret in UTF-8 in a buffer of fixed size (no reallocation leaves copies behind), wiped
// when it goes.
class CSecretUtf8 {
 public:
  // Three bytes a unit is the worst case: a surrogate pair takes four bytes for two units. The
  // extra zero byte ends the string for c_str(), and sizing the buffer once means it never grows.
  explicit CSecretUtf8(std::u16string_view s) : bytes_(s.size() * 3 + 1, '\0') {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      uint32_t c = s[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
          s[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600, written below as F0 9F 98 80. A surrogate without its partner becomes
        // U+FFFD instead.
        c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      if (c < 0x80) {
        bytes_[n++] = static_cast<char>(c);
      } else if (c < 0x800) {
        bytes_[n++] = static_cast<char>(0xC0 | (c >> 6));
        bytes_[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        bytes_[n++] = static_cast<char>(0xE0 | (c >> 12));
        bytes_[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes_[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else {  // two UTF-16 units gave these four bytes
        bytes_[n++] = static_cast<char>(0xF0 | (c >> 18));
        bytes_[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes_[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes_[n++] = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  // A plain memset before the memory is released could be optimised away; explicit_bzero is not.
  ~CSecretUtf8() { explicit_bzero(bytes_.data(), bytes_.size()); }
  CSecretUtf8(const CSecretUtf8&) = delete;
  CSecretUtf8& operator=(const CSecretUtf8&) = delete;
  const char* c_str() const { return bytes_.data(); }

 private:
  std::string bytes_;
};

void Wipe(std::u16string* s) { explicit_bzero(s->data(), s->size() * sizeof(char16_t)); }

struct Credentials {
  const char* user;
  const char* password;
};

// Answers PAM's prompts: the password for hidden input, the user name for shown input.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  const Credentials* cred = static_cast<const Credentials*>(data);
  // Zeroed, so that a message needing no answer keeps a null resp and the clean-up below can tell
  // filled replies from unfilled ones.
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = cred->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = cred->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // Continues the for loop, not just the switch: a message that only informs must not reach
        // the null check below, which would end the conversation.
        continue;
      default:
        answer = nullptr;
        break;
    }
    if (answer) replies[i].resp = strdup(answer);
    if (!replies[i].resp) {
      // On failure PAM takes no replies, so the copies made so far, which may hold the password,
      // are wiped and freed here. On success PAM owns the array and its strings and frees them.
      for (int j = 0; j < count; ++j) {
        if (replies[j].resp) {
          explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return answer ? PAM_BUF_ERR : PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// A wrong password must not stall the worker thread for PAM's usual delay.
void NoFailDelay(int, unsigned, void*) {}

uint32_t ErrorFromErrno(int err) {
  return err == EPERM ? platform::kErrorPrivilegeNotHeld : platform::WinErrorFromErrno(err);
}

}  // namespace

uint32_t LogonErrorFromPam(int pam_result) {
  switch (pam_result) {
    case PAM_SUCCESS:
      return platform::kErrorSuccess;
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
      return platform::kErrorLogonFailure;  // 1326
    case PAM_USER_UNKNOWN:
      return platform::kErrorNoSuchUser;  // 1317
    case PAM_ACCT_EXPIRED:
      return kErrorAccountExpired;  // 1793
    case PAM_AUTHTOK_EXPIRED:
      return kErrorPasswordExpired;  // 1330
    case PAM_NEW_AUTHTOK_REQD:
      return kErrorPasswordMustChange;  // 1907
    case PAM_PERM_DENIED:
      return platform::kErrorAccountRestriction;  // 1327
    case PAM_MAXTRIES:
      return kErrorAccountLockedOut;  // 1909
    case PAM_AUTHINFO_UNAVAIL:
      return kErrorNoLogonServers;  // 1311
    case PAM_BUF_ERR:
      return platform::kErrorNotEnoughMemory;  // 8
    default:
      return kErrorInternal;  // 1359: the PAM set-up itself failed
  }
}

// Orders by user, then by digest. An account whose configured password changes gets a different
// key, so it is logged on again instead of reusing the earlier token.
bool CLogonTokenStore::Key::operator<(const Key& o) const {
  if (user != o.user) return user < o.user;
  return std::memcmp(digest, o.digest, sizeof digest) < 0;
}

CLogonTokenStore::CLogonTokenStore(CDailyLog& log, std::string pam_folder, std::string pam_service)
    : log_(log), pam_folder_(std::move(pam_folder)), pam_service_(std::move(pam_service)) {
  if (getrandom(salt_, sizeof salt_, 0) != static_cast<ssize_t>(sizeof salt_)) {
    // Without a random salt the digest is still one-way; the salt only hides equal passwords.
    std::memset(salt_, 0x5A, sizeof salt_);
  }
}

CLogonTokenStore::~CLogonTokenStore() = default;

uint64_t CLogonTokenStore::LogonCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return logons_;
}

// Hashes the salt, then the password's UTF-16 bytes. The salt is set in the constructor and never
// changes afterwards, so equal passwords give equal digests within one store and this can run
// without the lock. False means |out| must not be used.
bool CLogonTokenStore::DigestPassword(std::u16string_view password, unsigned char out[32]) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int n = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, salt_, sizeof salt_) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size() * sizeof(char16_t)) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 32;
  EVP_MD_CTX_free(ctx);
  return ok;
}

const CLogonToken* CLogonTokenStore::GetToken(std::u16string_view user,
                                              std::u16string_view password) {
  Key key;
  key.user.assign(user);
  if (!DigestPassword(password, key.digest)) {
    log_.WriteMessage("# LogonUser error: %d\r\n",
                      static_cast<int>(platform::kErrorNotEnoughMemory));
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // The pointer stays valid after the lock is released: map nodes do not move on insertion and no
  // entry is erased, so it lasts as long as the store.
  if (auto it = tokens_.find(key); it != tokens_.end()) return &it->second;

  CLogonToken token;
  uint32_t error;
  if (geteuid() != 0) {
    error = platform::kErrorPrivilegeNotHeld;  // only root may check other accounts' passwords
  } else {
    // Lives only in this block, so the UTF-8 copy is wiped as soon as the logon returns, before
    // the result is logged or stored.
    const CSecretUtf8 secret(password);
    ++logons_;
    error = Logon(platform::ToUtf8(user), secret.c_str(), &token);
  }
  if (error != 0) {
    log_.WriteMessage("# LogonUser error: %d\r\n", static_cast<int>(error));
    return nullptr;
  }
  auto placed = tokens_.emplace(std::move(key), std::move(token));
  return &placed.first->second;
}

uint32_t CLogonTokenStore::Logon(const std::string& user, const char* password,
                                 CLogonToken* token) const {
  // A zero inside the name would cut it short at c_str(): "bob\0x" would be logged on as "bob".
  if (user.empty() || user.find('\0') != std::string::npos) return platform::kErrorNoSuchUser;
  // PAM keeps pointers to these and calls Converse with them during authentication, so both must
  // outlive the handle.
  Credentials cred{user.c_str(), password};
  const pam_conv conv{&Converse, &cred};
  pam_handle_t* pam = nullptr;
  int rc = pam_start_confdir(pam_service_.c_str(), user.c_str(), &conv,
                             pam_folder_.empty() ? nullptr : pam_folder_.c_str(), &pam);
  if (rc != PAM_SUCCESS) return LogonErrorFromPam(rc);
  pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
  rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The account check (expiry, access rules) runs only after the password was accepted; a correct
  // password for an expired account still fails here.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A PAM module may map the name to another one, and the identity must be that of the account PAM
  // settled on. The item belongs to the handle, so it is copied before pam_end.
  std::string pam_user = user;
  if (rc == PAM_SUCCESS) {
    const void* item = nullptr;
    if (pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item)
      pam_user = static_cast<const char*>(item);
  }
  pam_end(pam, rc);
  if (rc != PAM_SUCCESS) return LogonErrorFromPam(rc);

  // The identity of the account PAM accepted.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // Doubles the buffer while the entry does not fit, up to 1 MiB: from 16384 bytes that is at most
  // six retries. A result still too large ends as "no such user".
  while ((rc = getpwnam_r(pam_user.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found) return platform::kErrorNoSuchUser;
  token->user = pam_user;
  token->uid = pw.pw_uid;
  token->gid = pw.pw_gid;
  int count = 16;
  for (;;) {
    token->groups.resize(static_cast<size_t>(count));
    int n = count;
    // Returns -1 when the array is too small and puts the needed count in n: with 40 groups the
    // first pass offers 16, the second 40. The test below ends the loop if n did not grow, or is
    // beyond 65536.
    if (getgrouplist(pam_user.c_str(), pw.pw_gid, token->groups.data(), &n) >= 0) {
      token->groups.resize(static_cast<size_t>(n));
      break;
    }
    if (n <= count || n > 65536) return kErrorInternal;
    count = n;
  }
  return 0;
}

CImpersonation::CImpersonation(CLogonTokenStore& store, CServiceConfig& config,
                               std::u16string_view path) {
  auto entry = config.FindImpersonation(path);
  if (!entry) return;
  const CLogonToken* token = store.GetToken(entry->first, entry->second);
  // The configuration entry's clear password is no longer needed: the store keeps only its digest.
  Wipe(&entry->second);
  if (token) Impersonate(*token, config.Log());
  // Reached only when the path has an entry, so a failed logon also counts as refused; a path
  // without one returned earlier with refused_ false.
  refused_ = !Active();
}

CImpersonation::CImpersonation(const CLogonToken& token, CDailyLog& log) {
  Impersonate(token, log);
  refused_ = !Active();
}

void CImpersonation::Impersonate(const CLogonToken& token, CDailyLog& log) {
  log_ = &log;
  // -1 is no valid id, so the call changes nothing and returns the current one.
  saved_fsuid_ = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
  saved_fsgid_ = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
  const long n = syscall(SYS_getgroups, 0, nullptr);
  if (n >= 0) {
    saved_groups_.resize(static_cast<size_t>(n));
    if (syscall(SYS_getgroups, n, saved_groups_.data()) != n) saved_groups_.clear();
  }
  // An empty list is an error only when groups were counted; a service with no supplementary
  // groups is valid. Nothing has been changed at this point, so Revert has nothing to undo.
  if (n < 0 || (n > 0 && saved_groups_.empty())) {
    error_ = errno ? ErrorFromErrno(errno) : kErrorInternal;
  } else if (syscall(SYS_setgroups, token.groups.size(), token.groups.data()) != 0) {
    // The raw call: glibc's setgroups would change every thread of the process.
    error_ = ErrorFromErrno(errno);
  } else {
    stage_ = kGroups;
    // setfsgid and setfsuid report no errors: asking again with -1 tells what holds.
    syscall(SYS_setfsgid, token.gid);
    // Set before the check, so that Revert restores the fsgid even when the change did not take
    // hold. The fsuid step below does the same with kAll, and on failure Revert resets it, leaving
    // Active() false.
    stage_ = kGroupsGid;
    if (static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != token.gid) {
      error_ = platform::kErrorPrivilegeNotHeld;
    } else {
      syscall(SYS_setfsuid, token.uid);
      stage_ = kAll;
      if (static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != token.uid)
        error_ = platform::kErrorPrivilegeNotHeld;
    }
  }
  if (error_ != 0) {
    Revert();
    log.WriteMessage("# CImpersonation error: %d\r\n", static_cast<int>(error_));
  }
}

// Undoes the stages reached, newest first, and reads each id back because the set calls report no
// errors. Resetting the stage makes a second call, such as the destructor's after an explicit
// Revert, do nothing.
void CImpersonation::Revert() {
  if (stage_ == kNone) return;
  bool restored = true;
  if (stage_ >= kAll) {
    syscall(SYS_setfsuid, saved_fsuid_);
    restored &= static_cast<uid_t>(syscall(SYS_setfsuid, -1)) == saved_fsuid_;
  }
  if (stage_ >= kGroupsGid) {
    syscall(SYS_setfsgid, saved_fsgid_);
    restored &= static_cast<gid_t>(syscall(SYS_setfsgid, -1)) == saved_fsgid_;
  }
  restored &= syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data()) == 0;
  // A changed fsuid or fsgid clears the process's dumpable flag, which crash dumps need. The
  // flag is one per process, so it is set again rather than restored to what this thread saw.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  stage_ = kNone;
  if (!restored && log_)
    log_->WriteMessage("# CImpersonation error: %d\r\n", static_cast<int>(kErrorInternal));
}

}  // namespace vt4::impersonation
