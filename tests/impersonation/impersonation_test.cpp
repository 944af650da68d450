// Impersonation end to end: a local account made for the test, PAM logons through our own
// service file, and per-thread file-system identity. Needs root (skipped otherwise).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "impersonation/impersonation.h"
#include "tests/common/test_account.h"
#include "platform/text.h"
#include "config/config.h"
#include "tests/common/temp_folder.h"

using vt4::config::CServiceConfig;

using namespace vt4::impersonation;
using namespace vt4::language;
using vt4::platform::U16;
using vt4::test::CAccountGuard;
using vt4::test::RandomText;
using vt4::test::RunRetrying;

namespace {

// Setting the ID to -1, which is no valid user, changes nothing but still returns the ID in force,
// so this is a plain read. The kernel keeps the file-system identity per thread, so the answer
// holds for the calling thread alone.
uid_t CurrentFsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, -1)); }
gid_t CurrentFsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, -1)); }

// A first call with size 0 asks for the number of supplementary groups, and the second fills a
// vector of that size. Both raw calls see the calling thread's own groups, not those of the whole
// process.
std::vector<gid_t> CurrentGroups() {
  std::vector<gid_t> g(static_cast<size_t>(syscall(SYS_getgroups, 0, nullptr)));
  syscall(SYS_getgroups, g.size(), g.data());
  return g;
}

// open(2) result for reading: 0, or the errno.
int OpenError(const std::string& path) {
  // Permission is decided when the file is opened, so the descriptor is closed without reading
  // anything.
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Takes capabilities out of the calling thread's effective set while it lives, so a thread can
// stand for a service that lacks root's overrides or the right to change identity.
class CScopedDropCaps {
 public:
  // Pid 0 means the calling thread, and version 3 of the interface spreads the capability bits
  // over two 32-bit records. Only the effective bits are cleared; the permitted ones stay, which
  // is what lets the destructor raise them again.
  explicit CScopedDropCaps(std::initializer_list<int> caps) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    // Works on a copy, because saved_ must keep the full set for the destructor.
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // A capability number picks a record and a bit in it: CAP_SETUID is 7, so it is bit 7 of
    // record 0, while number 33 would be bit 1 of record 1.
    for (int c : caps) dropped[c / 32].effective &= ~(1u << (c % 32));
    ok_ = ok_ && syscall(SYS_capset, &header_, dropped) == 0;
  }
  // Has to run on the thread that made the object, since the set belongs to a thread. After a
  // failed constructor nothing was changed, so nothing is put back.
  ~CScopedDropCaps() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class ImpersonationTest : public ::testing::Test {
 protected:
  // Builds the world in order of need: folder, account, files owned by the account's IDs,
  // configuration, and last the token store, which takes the configuration's log. A skip or a
  // failed assertion here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "impersonation needs root (useradd, PAM, setfsuid)";
    ASSERT_FALSE(temp_.path().empty());
    home_ = temp_.path();
    // The account has to pass through this folder to reach its own files. Without search
    // permission for others, even secret.txt would fail with EACCES.
    chmod(home_.c_str(), 0755);
    data_ = home_ + "/Data";
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);

    // The process ID and random letters keep test runs side by side from choosing the same account
    // name.
    user_ = "vt4t" + std::to_string(getpid()) + RandomText(6);
    password_ = "Pw-" + RandomText(14);
    // Made before useradd, so that TearDown has a guard to reset even if an assertion further down
    // ends SetUp early.
    guard_ = std::make_unique<CAccountGuard>(user_);
    ASSERT_TRUE(guard_->ok());
    // No home folder, no group of the account's own and no login shell: the tests need just a
    // name, a password and IDs.
    ASSERT_TRUE(RunRetrying(
        {"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", user_}))
        << "useradd " << user_;
    // chpasswd takes "user:password" lines from its standard input, so the password is not among
    // the command's arguments.
    ASSERT_TRUE(RunRetrying({"/usr/sbin/chpasswd"}, user_ + ":" + password_ + "\n"));
    // getpwnam returns a record that later lookups may overwrite, so the two IDs are copied out at
    // once.
    const passwd* pw = getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;

    // Readable by the account only; by root only; by the root group only.
    secret_ = MakeFile("secret.txt", "for the account", uid_, gid_, 0600);
    root_only_ = MakeFile("root.txt", "for root", 0, 0, 0600);
    // The owner is neither root nor the account, and mode 0040 lets in the group alone. The
    // account can therefore open this file only if group 0 was left among its groups.
    root_group_ = MakeFile("rootgroup.txt", "for root's group", 65534, 0, 0040);
    out_ = home_ + "/Out";  // where the account may write
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(chown(out_.c_str(), uid_, gid_), 0);

    ASSERT_TRUE(config_.Load(home_));
    store_ = std::make_unique<CLogonTokenStore>(config_.Log(), VT4_SOURCE_DIR "/impersonation/pam");
  }

  // The store goes before the account whose logons it holds. Resetting an empty pointer does
  // nothing, so this also works after a SetUp that stopped half-way.
  void TearDown() override {
    store_.reset();
    guard_.reset();
    EXPECT_EQ(getpwnam(user_.c_str()), nullptr) << "account " << user_ << " left behind";
  }

  std::string MakeFile(const std::string& name, const std::string& text, uid_t uid, gid_t gid,
                       mode_t mode) {
    const std::string path = data_ + "/" + name;
    // The unnamed stream closes at the end of this statement, so the text is on disk before owner
    // and mode change.
    std::ofstream(path) << text;
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // Impersonation entries: (fragment, user, password) for keys 0, 1, ...
  void SetEntries(const std::vector<std::array<std::string, 3>>& entries) {
    // One entry {data_, user_, password_} becomes the line
    // "Impersonate0=<data_>;<user_>;<password_>". The position in the vector is the key number,
    // which matters where several fragments match one path.
    std::string ini = "[Impersonation]\n";
    for (size_t i = 0; i < entries.size(); ++i)
      ini += "Impersonate" + std::to_string(i) + "=" + entries[i][0] + ";" + entries[i][1] + ";" +
             entries[i][2] + "\n";
    config_.ReadIniText(ini, false);
  }

  std::string Logs() const {
    std::string all;
    // The folder is listed in no particular order, so callers may search for single lines but not
    // rely on the order of lines from different files.
    for (const auto& f : std::filesystem::directory_iterator(config_.LogFolder())) {
      std::ifstream in(f.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  vt4::test::TempFolder temp_;  // the account's files go with it, after the stores below
  std::string home_, data_, out_, user_, password_, secret_, root_only_, root_group_;
  std::unique_ptr<CAccountGuard> guard_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  CServiceConfig config_;
  // Declared after config_, whose log it is given, so that it is destroyed first.
  std::unique_ptr<CLogonTokenStore> store_;
};

TEST_F(ImpersonationTest, OnlyTheImpersonatingThreadChangesIdentity) {
  SetEntries({{data_, user_, password_}});
  const std::u16string path = U16(secret_);
  // The threads meet twice: once when the first has become the account, and again when both have
  // finished looking. Between the meetings both identities exist side by side in one process.
  std::barrier both(2);
  // These start values cannot pass the checks below: -1 is neither success nor an errno, and a
  // user ID of 1 is not root. A step that did not run therefore shows as a failure.
  int a_secret = -1, a_root = -1, a_root_group = -1, a_access = -1;
  uid_t a_fsuid = 0, a_owner = 0, after_fsuid = 1;
  int after_root = -1, after_dumpable = -1;
  bool a_active = false;
  std::vector<gid_t> a_groups;

  std::thread impersonating([&] {
    {
      CImpersonation scope(*store_, config_, path);
      a_active = scope.Active();
      both.arrive_and_wait();  // the other thread checks while this one is the account
      a_fsuid = CurrentFsuid();
      a_groups = CurrentGroups();
      a_secret = OpenError(secret_);
      a_root = OpenError(root_only_);
      a_root_group = OpenError(root_group_);
      // Without AT_EACCESS the check would use the real user ID instead of the identity the thread
      // has taken on for file access.
      a_access = faccessat(AT_FDCWD, secret_.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
      const std::string made = out_ + "/made-by-account";
      // A new file belongs to the file-system user ID of the thread that creates it, so its owner
      // shows that writes happen as the account too.
      const int fd = open(made.c_str(), O_CREAT | O_WRONLY, 0600);
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0) a_owner = st.st_uid;
      if (fd >= 0) close(fd);
      // Keeps the scope open until the service thread has finished its checks.
      both.arrive_and_wait();
    }
    // The scope has ended, so the thread must be root again. The kernel resets the process's
    // dumpable flag when a file-system ID changes, hence the check that it is back at 1.
    after_fsuid = CurrentFsuid();
    after_root = OpenError(root_only_);
    after_dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  });

  uid_t b_fsuid = 1;
  int b_secret = -1, b_root = -1;
  std::thread service([&] {
    // Without root's overrides this thread sees files as the service's own account would.
    CScopedDropCaps plain({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    both.arrive_and_wait();
    // A failed drop skips the checks but not the meetings, since the other thread would otherwise
    // wait forever. The start values then fail the test.
    if (plain.ok()) {
      b_fsuid = CurrentFsuid();
      b_secret = OpenError(secret_);
      b_root = OpenError(root_only_);
    }
    both.arrive_and_wait();
  });
  impersonating.join();
  service.join();

  ASSERT_TRUE(a_active);  // and so not refused
  EXPECT_EQ(a_fsuid, uid_);
  EXPECT_EQ(std::count(a_groups.begin(), a_groups.end(), gid_t{0}), 0) << "root's group kept";
  EXPECT_EQ(a_secret, 0);
  EXPECT_EQ(a_access, 0);
  EXPECT_EQ(a_root, EACCES);
  EXPECT_EQ(a_root_group, EACCES);
  EXPECT_EQ(a_owner, uid_);

  // While the other thread was the account, this one stayed user 0. Without the overrides it is
  // refused the account's 0600 file but can open root's own.
  EXPECT_EQ(b_fsuid, 0u);
  EXPECT_EQ(b_secret, EACCES);
  EXPECT_EQ(b_root, 0);

  EXPECT_EQ(after_fsuid, 0u);
  EXPECT_EQ(after_root, 0);
  EXPECT_EQ(after_dumpable, 1);
  EXPECT_EQ(Logs().find("error"), std::string::npos) << Logs();
}

TEST_F(ImpersonationTest, FailedLogonsAreLoggedAndTheServiceIdentityStays) {
  struct Case {
    std::string user, password;
    const char* logged;
  } cases[] = {
      {user_, "wrong-" + password_, "# LogonUser error: 1326\r\n"},
      {user_, "", "# LogonUser error: 1326\r\n"},
      {"vt4nosuch" + RandomText(8), password_, "# LogonUser error: 1317\r\n"},
  };
  for (const Case& c : cases) {
    SetEntries({{data_, c.user, c.password}});
    const uint64_t before = store_->LogonCount();
    // The second round shows that a failed logon is neither remembered as an answer nor turned
    // into a usable token.
    for (int round = 0; round < 2; ++round) {
      CImpersonation scope(*store_, config_, U16(root_only_));
      EXPECT_FALSE(scope.Active()) << c.user;
      EXPECT_TRUE(scope.Refused()) << c.user;  // callers must not go on as the service
      EXPECT_EQ(CurrentFsuid(), 0u);
      EXPECT_EQ(OpenError(root_only_), 0);
    }
    // Nothing is kept after a failure: each request tries again.
    EXPECT_EQ(store_->LogonCount(), before + 2) << c.user;
    EXPECT_NE(Logs().find(c.logged), std::string::npos) << c.logged << " in\n" << Logs();
  }
  // The first case logs on with "wrong-" plus the real password, so this search would find that
  // wrong password in the log as well.
  EXPECT_EQ(Logs().find(password_), std::string::npos) << "a password reached the log";
}

TEST_F(ImpersonationTest, TheLowerKeyNumberWins) {
  const std::string wrong = "not-" + password_;
  // Fragments match in any letter case, and the first match decides with no second try. In the
  // middle case entry 0 matches "secret.txt" with a wrong password, so the logon fails although
  // entry 1 is right; in the last, entry 0 does not match and entry 1 is used.
  struct Case {
    std::vector<std::array<std::string, 3>> entries;
    bool active;
  } cases[] = {
      {{{"/data/", user_, password_}, {"secret", user_, wrong}}, true},
      {{{"SECRET.TXT", user_, wrong}, {"/data/", user_, password_}}, false},
      {{{"/elsewhere/", user_, wrong}, {"/DATA/", user_, password_}}, true},
  };
  for (const Case& c : cases) {
    SetEntries(c.entries);
    CImpersonation scope(*store_, config_, U16(secret_));
    EXPECT_EQ(scope.Active(), c.active) << c.entries[0][0];
    EXPECT_EQ(CurrentFsuid(), c.active ? uid_ : 0u);
  }
  EXPECT_EQ(CurrentFsuid(), 0u);
}

// Eight threads start together and make five requests each, 40 in all. One logon in the count
// means that racing first requests wait for or share the same token.
TEST_F(ImpersonationTest, RacingRequestsLogOnOnce) {
  SetEntries({{data_, user_, password_}});
  std::vector<std::thread> threads;
  // One int per thread, so that the threads write to separate memory and need no lock.
  std::vector<int> active(8, 0);
  std::barrier start(static_cast<ptrdiff_t>(active.size()));
  for (size_t i = 0; i < active.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 5; ++round) {
        CImpersonation scope(*store_, config_, U16(secret_));
        active[i] += scope.Active() && CurrentFsuid() == uid_ && OpenError(secret_) == 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int a : active) EXPECT_EQ(a, 5);
  EXPECT_EQ(store_->LogonCount(), 1u);
}

// Not being impersonated differs from being refused: with both flags false the caller may go on as
// the service, and no logon is tried.
TEST_F(ImpersonationTest, PathsWithoutAnEntryAreNotImpersonated) {
  SetEntries({{"/nowhere/", user_, password_}});
  CImpersonation scope(*store_, config_, U16(secret_));
  EXPECT_FALSE(scope.Active());
  EXPECT_FALSE(scope.Refused());
  EXPECT_EQ(store_->LogonCount(), 0u);
  EXPECT_EQ(Logs().find("error"), std::string::npos);
}

TEST_F(ImpersonationTest, WithoutTheRightToChangeIdentityItFailsCleanly) {
  const CLogonToken* token = store_->GetToken(U16(user_), U16(password_));
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->uid, uid_);
  EXPECT_EQ(token->gid, gid_);
  // Dropping CAP_SETGID stops the first step, CAP_SETUID the last one after two have been done.
  for (int cap : {CAP_SETGID, CAP_SETUID}) {
    // A thread of its own confines the missing capability to this round.
    std::thread worker([&] {
      CScopedDropCaps limited({cap});
      ASSERT_TRUE(limited.ok());
      // Taken before the scope, since with CAP_SETUID missing the groups have already been
      // switched when the last step fails and must be put back.
      const std::vector<gid_t> groups = CurrentGroups();
      {
        CImpersonation scope(*token, config_.Log());
        EXPECT_FALSE(scope.Active()) << cap;
        EXPECT_TRUE(scope.Refused()) << cap;
        // 1314 is the Windows number for a privilege that is not held.
        EXPECT_EQ(scope.Error(), 1314u) << cap;
        EXPECT_EQ(CurrentFsuid(), 0u);
        EXPECT_EQ(CurrentFsgid(), 0u);
        EXPECT_EQ(CurrentGroups(), groups);
      }
      EXPECT_EQ(CurrentFsgid(), 0u);
      EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    });
    worker.join();
  }
  EXPECT_NE(Logs().find("# CImpersonation error: 1314\r\n"), std::string::npos) << Logs();
}

}  // namespace

// Needs neither root nor an account, so it stands outside the fixture. Several PAM results share a
// number: PAM_AUTH_ERR and PAM_CRED_INSUFFICIENT both give 1326, and PAM_SYSTEM_ERR and PAM_ABORT
// both give 1359.
TEST(LogonErrors, PamResultsMapOntoWindowsNumbers) {
  struct Case {
    int pam;
    uint32_t win;
  } cases[] = {
      {PAM_SUCCESS, 0},
      {PAM_AUTH_ERR, 1326},
      {PAM_USER_UNKNOWN, 1317},
      {PAM_ACCT_EXPIRED, 1793},
      {PAM_NEW_AUTHTOK_REQD, 1907},
      {PAM_AUTHTOK_EXPIRED, 1330},
      {PAM_PERM_DENIED, 1327},
      {PAM_MAXTRIES, 1909},
      {PAM_AUTHINFO_UNAVAIL, 1311},
      {PAM_CRED_INSUFFICIENT, 1326},
      {PAM_BUF_ERR, 8},
      {PAM_SYSTEM_ERR, 1359},
      {PAM_ABORT, 1359},
  };
  for (const Case& c : cases) EXPECT_EQ(LogonErrorFromPam(c.pam), c.win) << c.pam;
}
