// sitegrant on real ACLs in a scratch folder: the program as an installer runs it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Handed to posix_spawn, so the program under test gets this process's environment unchanged.
extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = VT4_BINARY_DIR "/tools/sitegrant";

// Starts args[0] directly with no shell between, so each string arrives as exactly one argument,
// spaces included. Returns the exit code, or -1 when the program could not be started or was ended
// by a signal; a crash therefore never passes for the exit code 0 the tests expect.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from |args|, which outlives the spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Grant(const std::string& file, const std::string& account) {
  return RunProgram({kProgram, "-file", file, "-account", account});
}

std::string AclText(const std::string& path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return "<none>";
  char* text = acl_to_text(acl, nullptr);
  std::string out = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

// Both ACLs of a path, for "nothing changed".
std::string Acls(const std::string& path) {
  // Only a folder can have a default ACL, so a file's half after the bar stays empty.
  return AclText(path, ACL_TYPE_ACCESS) + "|" +
         (fs::is_directory(path) ? AclText(path, ACL_TYPE_DEFAULT) : "");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads |path| as www-data; its content, or "<refused>".
std::string ReadAsWebServer(const std::string& path) {
  // The single quotes hold only while |path| has no quote of its own, which is true of the scratch
  // paths used here.
  std::string cmd = "runuser -u www-data -- cat '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<refused>";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero status covers a missing file or a failed runuser as well as a denied read, and
  // drops any partial output.
  return pclose(p) == 0 ? out : "<refused>";
}

class SitegrantTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still
  // follows.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read files as www-data";
    if (!getpwnam("www-data")) GTEST_SKIP() << "no www-data account";
    // mkdtemp fills in the X's in place, hence a writable array. It makes the folder 0700, so
    // without the chmod to 0755 below www-data could not even pass through it and every read would
    // be refused.
    char tmpl[] = "/tmp/vt4grantXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // As the service leaves its cache: folders 0750 and files 0640, owned by root here.
    chmod(root_.c_str(), 0755);
    folder_ = root_ + "/Cache";
    fs::create_directories(folder_ + "/cache0000");
    chmod(folder_.c_str(), 0750);
    chmod((folder_ + "/cache0000").c_str(), 0750);
    old_file_ = folder_ + "/cache0000/old.jpg";
    Write(old_file_, "old");
    // Asked only once the folder exists, since support depends on the file system behind it.
    acl_t probe = acl_get_file(folder_.c_str(), ACL_TYPE_ACCESS);
    if (probe == nullptr) GTEST_SKIP() << "no ACL support on /tmp";
    acl_free(probe);
  }
  void TearDown() override {
    // Still empty when SetUp skipped before making the folder; then there is nothing to remove.
    if (!root_.empty()) fs::remove_all(root_);
  }
  static void Write(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets 0640 whatever the umask took from the mode given to open.
    fchmod(fd, 0640);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  // A file as the service makes one: mode 0644 under umask 027.
  static void WriteLikeTheService(const std::string& path, const std::string& text) {
    // The umask belongs to the whole process, so it is put back right after the open. Without a
    // default ACL on the parent, 0644 under 027 gives 0640; with one, the kernel ignores the umask
    // and builds the file's permissions from the inherited entries, limited by 0644.
    mode_t old = umask(027);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  std::string root_, folder_, old_file_;
};

TEST_F(SitegrantTest, FolderEntryOnceAndInheritedByNewAndExistingFiles) {
  // The baseline: the later successful reads prove something only because this one fails.
  EXPECT_EQ(ReadAsWebServer(old_file_), "<refused>");
  EXPECT_EQ(Grant(folder_, "www-data"), 0);
  const std::string once = Acls(folder_);
  // Counted rather than just found, so a doubled entry fails too.
  EXPECT_EQ(Count(AclText(folder_, ACL_TYPE_ACCESS), "user:www-data:rwx"), 1u) << once;
  EXPECT_EQ(Count(AclText(folder_, ACL_TYPE_DEFAULT), "user:www-data:rwx"), 1u) << once;
  // What was there before nobody else gained: "other" stays closed.
  EXPECT_NE(AclText(folder_, ACL_TYPE_DEFAULT).find("other::---"), std::string::npos) << once;
  // A second run must add nothing: both ACLs have to match the first run's text exactly.
  EXPECT_EQ(Grant(folder_, "www-data"), 0);
  EXPECT_EQ(Acls(folder_), once);

  // Existing children got it as inherited; new files and folders inherit it.
  EXPECT_EQ(ReadAsWebServer(old_file_), "old");
  // cache0000 is older than the grant, so this file is readable only if the existing subfolder was
  // given entries to pass on.
  const std::string made = folder_ + "/cache0000/new.jpg";
  WriteLikeTheService(made, "new");
  EXPECT_EQ(ReadAsWebServer(made), "new");
  // Goes one level further: the new folder takes its ACL from its parent, and the file then takes
  // its own from the new folder.
  fs::create_directory(folder_ + "/cache0001");
  WriteLikeTheService(folder_ + "/cache0001/deeper.jpg", "deeper");
  EXPECT_EQ(ReadAsWebServer(folder_ + "/cache0001/deeper.jpg"), "deeper");
  // Every other account still cannot read them.
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  // On a file with an ACL the group bits of the mode show the mask, so only the last digit speaks
  // for all other accounts.
  EXPECT_EQ(st.st_mode & 07, 0u);
}

TEST_F(SitegrantTest, EveryoneIsTheOtherEntryOnlyWhenSpelledSo) {
  const std::string before = Acls(old_file_);
  EXPECT_EQ(Grant(old_file_, "everyone"), 0);  // an ordinary account name, and there is none
  EXPECT_EQ(Acls(old_file_), before);
  EXPECT_EQ(Grant(old_file_, "Everyone"), 0);
  EXPECT_NE(AclText(old_file_, ACL_TYPE_ACCESS).find("other::rwx"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(old_file_.c_str(), &st), 0);
  // The file began as 0640, so its last digit has gone from 0 to 7.
  EXPECT_EQ(st.st_mode & 07, 07u);
}

TEST_F(SitegrantTest, FailuresChangeNothingAndExitZero) {
  if (getpwnam("everyone")) GTEST_SKIP() << "this machine has an account named everyone";
  const std::string before = Acls(folder_);
  const std::string old_before = Acls(old_file_);
  // Looks through the whole account list for a name starting with IUSR_; the answer decides
  // whether the bare prefix can be tried below.
  bool iusr_exists = false;
  setpwent();
  while (passwd* pw = getpwent())
    if (std::string(pw->pw_name).rfind("IUSR_", 0) == 0) iusr_exists = true;
  endpwent();
  std::vector<std::vector<std::string>> runs = {
      {kProgram, "-file", folder_, "-account", "no-such-account-vt4"},
      {kProgram, "-file", folder_, "-account", "IUSR_nosuchmachine"},
      {kProgram, "-file", root_ + "/missing", "-account", "www-data"},
      {kProgram, "-file", folder_},
      {kProgram, "-account", "www-data"},
      {kProgram, "-file", "-account", "www-data"},
      {kProgram, "-file", folder_, "-account", "www-data", "extra"},
      {kProgram, "-file", folder_, "-file", folder_, "-account", "www-data"},
      {kProgram, folder_, "-account", "www-data"},
      {kProgram},
  };
  // Added only where no account name begins with the prefix, as this run is expected to find
  // nobody.
  if (!iusr_exists) runs.push_back({kProgram, "-file", folder_, "-account", "IUSR_"});
  for (const auto& args : runs) {
    // The joined command line names the failing run in the messages.
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(RunProgram(args), 0) << line;
    EXPECT_EQ(Acls(folder_), before) << line;
    EXPECT_EQ(Acls(old_file_), old_before) << line;
  }
  // A missing path must not be created by the attempt.
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
}

TEST_F(SitegrantTest, AccountNamedAlreadyIsLeftAsItIs) {
  // An entry that allows nothing is the nearest POSIX has to a denying one: it stays.
  ASSERT_EQ(system(("setfacl -m u:www-data:--- '" + folder_ + "'").c_str()), 0);
  // Taken after setfacl, so the comparison covers the empty entry too.
  const std::string before = Acls(folder_);
  EXPECT_EQ(Grant(folder_, "www-data"), 0);
  EXPECT_EQ(Acls(folder_), before);
  // The owner has an entry of its own already.
  const std::string old_before = Acls(old_file_);
  // SetUp goes on only as root, so root owns this file and the plain owner entry already speaks
  // for it.
  EXPECT_EQ(Grant(old_file_, "root"), 0);
  EXPECT_EQ(Acls(old_file_), old_before);
}

}  // namespace
