/*
 * Feeds ini text or a whole home folder to CServiceConfig and compares its getters, lookups,
 * folders on disk and log with what is expected. Tests of single values call ReadIniText on a bare
 * object and need no files, while tests of folders, logging and clean-up mostly go through Load in
 * a temporary home. The flag passed to ReadIniText and ReadIni is true for a first read. CachePath
 * and CacheSubFolders are taken at that read and keep their values when the ini is read again
 * later.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "platform/file_time.h"
#include "platform/text.h"
#include "tests/common/test_home.h"

using vt4::config::CIpFilter;
using vt4::config::CServiceConfig;

using vt4::platform::U16;
using vt4::test::ReadFile;
using vt4::test::TempHome;
using vt4::test::WriteFile;

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

// A configuration loaded in a private home with |ini| beside the program (none when empty).
struct Loaded {
  // Declared before config, so that config is destroyed first, while the home object still exists.
  TempHome home;
  CServiceConfig config;
  explicit Loaded(const std::string& ini = std::string()) {
    // The ini has to be on disk before Load, which reads it.
    if (!ini.empty()) WriteFile(home / "vintor4.ini", ini);
    config.Load(home.path());
  }
  std::string LogText() { return ReadFile(config.Log().CurrentPath()); }
};

}  // namespace

TEST(ConfigDefaults, NoIniGivesEveryDefault) {
  Loaded l;
  const CServiceConfig& c = l.config;
  EXPECT_EQ(c.Port(), 19985);
  EXPECT_TRUE(c.RequestLogging());
  EXPECT_TRUE(c.UseCache());
  EXPECT_EQ(c.KeepLogDay(), 30);
  EXPECT_EQ(c.CacheSubFolders(), 8);
  // The getter gives bytes while the ini key is in megabytes: 64 * 1048576 = 67108864.
  EXPECT_EQ(c.MaxCacheSize(), 67108864);
  EXPECT_EQ(c.MaxCacheEntries(), 30000000);
  EXPECT_EQ(c.CpuMask(), -1);
  EXPECT_EQ(c.WorkThreadCount(), 0);
  EXPECT_EQ(c.RecyclePageSnap(), 100);
  EXPECT_FALSE(c.AgentLogging());
  EXPECT_EQ(c.ImageDefaultTarget(), u"jpg");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.ImageTargetAt(i), u"jpg");
  EXPECT_EQ(c.ImageJpegQuality(), 90);
  EXPECT_EQ(c.MaxResizeWidth(), 2048);
  EXPECT_EQ(c.MaxResizeHeight(), 2048);
  EXPECT_EQ(c.AvailableCommands(), u"*");
  EXPECT_FALSE(c.PersistMetadata());
  EXPECT_FALSE(c.FindDefaultCommand(u"/web/a.jpg"));
  EXPECT_FALSE(c.FindImpersonation(u"/web/a.jpg"));
  // A pair of zeros is the answer when no rule matches.
  EXPECT_EQ(c.FindRule(u"mobile", 320), std::make_pair(0, 0));

  CIpFilter& f = l.config.IpFilter();
  EXPECT_TRUE(f.Match(Ip("127.0.0.1")));
  EXPECT_FALSE(f.Match(Ip("127.0.0.2")));
  EXPECT_FALSE(f.Match(Ip("192.168.1.1")));
}

// What an object holds before any read (tools, tests) is what a file without the keys gives.
TEST(ConfigDefaults, UnreadSettingsEqualThoseOfAnEmptyFile) {
  // One object has parsed nothing, the other an empty text as a first read. They are compared with
  // each other and not with numbers, so the test still holds when a default is changed in both
  // places, and fails when it is changed in only one.
  CServiceConfig unread, read;
  read.ReadIniText("", true);
  EXPECT_EQ(unread.Port(), read.Port());
  EXPECT_EQ(unread.RequestLogging(), read.RequestLogging());
  EXPECT_EQ(unread.UseCache(), read.UseCache());
  EXPECT_EQ(unread.KeepLogDay(), read.KeepLogDay());
  EXPECT_EQ(unread.CacheSubFolders(), read.CacheSubFolders());
  EXPECT_EQ(unread.MaxCacheSize(), read.MaxCacheSize());
  EXPECT_EQ(unread.CpuMask(), read.CpuMask());
  EXPECT_EQ(unread.WorkThreadCount(), read.WorkThreadCount());
  EXPECT_EQ(unread.AcceptThreadCount(), read.AcceptThreadCount());
  EXPECT_EQ(unread.RecyclePageSnap(), read.RecyclePageSnap());
  EXPECT_EQ(unread.AnsiCodePageSetting(), read.AnsiCodePageSetting());
  EXPECT_EQ(unread.PageSnapBrowser(), read.PageSnapBrowser());
  EXPECT_EQ(unread.PageSnapUser(), read.PageSnapUser());
  EXPECT_EQ(unread.PageSnapProxy(), read.PageSnapProxy());
  EXPECT_EQ(unread.AgentLogging(), read.AgentLogging());
  EXPECT_EQ(unread.ImageJpegQuality(), read.ImageJpegQuality());
  EXPECT_EQ(unread.MaxResizeWidth(), read.MaxResizeWidth());
  EXPECT_EQ(unread.MaxResizeHeight(), read.MaxResizeHeight());
  EXPECT_EQ(unread.PersistMetadata(), read.PersistMetadata());
  EXPECT_EQ(unread.MaxSourcePixels(), read.MaxSourcePixels());
  EXPECT_EQ(unread.AvailableCommands(), read.AvailableCommands());
  EXPECT_EQ(unread.ImageDefaultTarget(), read.ImageDefaultTarget());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(unread.ImageTargetAt(i), read.ImageTargetAt(i));
  for (const char16_t* f : {u"webp", u"avif", u"jpg"}) {
    // The failure message is a narrow stream, so the UTF-16 name is converted to UTF-8 to be
    // readable.
    EXPECT_EQ(unread.ImageFormatTarget(f), read.ImageFormatTarget(f)) << vt4::platform::ToUtf8(f);
    EXPECT_EQ(unread.DefaultQuality(f), read.DefaultQuality(f)) << vt4::platform::ToUtf8(f);
  }
  EXPECT_EQ(unread.MaxRequestPixels(), read.MaxRequestPixels());
  EXPECT_EQ(unread.MaxRequestSeconds(), read.MaxRequestSeconds());
  EXPECT_EQ(unread.MaxPixelsInFlight(), read.MaxPixelsInFlight());
  EXPECT_EQ(unread.PixelsInFlightWait(), read.PixelsInFlightWait());
  EXPECT_EQ(unread.AvifSpeed(), read.AvifSpeed());
  EXPECT_EQ(unread.AvifThreads(), read.AvifThreads());
  EXPECT_EQ(unread.MaxAvifPixels(), read.MaxAvifPixels());
  EXPECT_EQ(unread.AutoRotate(), read.AutoRotate());
  EXPECT_EQ(unread.ConvertIccProfiles(), read.ConvertIccProfiles());
  EXPECT_EQ(unread.LosslessJpegTurns(), read.LosslessJpegTurns());
}

// A tool reading a service's home sees its layout and settings and changes nothing there.
TEST(ConfigDefaults, UseFoldersReadsAHomeWithoutTouchingIt) {
  TempHome home;
  WriteFile(home / "vintor4.ini", "[ImageProcessing]\r\nImageJpegQuality=55\r\n");
  CServiceConfig c;
  // UseFolders sets the paths but reads no settings, so ReadIni has to follow, and in this order:
  // ReadIni takes no path of its own.
  c.UseFolders(home.path());
  c.ReadIni(false);
  EXPECT_EQ(c.ImageJpegQuality(), 55);
  EXPECT_EQ(c.CommandFolder(), home / "Command");
  EXPECT_EQ(c.ImagesFolder(), home / "Command/Images");
  EXPECT_EQ(c.FrameFolder(), home / "Frame");
  // The ini is still the only file in the home, so neither call has started a log there.
  EXPECT_EQ(home.Files(), std::vector<std::string>{"vintor4.ini"});
  EXPECT_FALSE(c.Log().IsOpen());
}

TEST(ConfigDefaults, LoadMakesTheFolderLayout) {
  Loaded l;
  const CServiceConfig& c = l.config;
  const std::string& h = l.home.path();
  EXPECT_EQ(c.ProgramFolder(), h);
  EXPECT_EQ(c.LogFolder(), h + "/LogFiles");
  EXPECT_EQ(c.TempFolder(), h + "/TempFiles");
  EXPECT_EQ(c.CacheFolder(), h + "/Cache");
  EXPECT_EQ(c.NoCacheFolder(), h + "/Cache/nocache");
  EXPECT_EQ(c.FrameFolder(), h + "/Frame");
  EXPECT_EQ(c.CommandFolder(), h + "/Command");
  EXPECT_EQ(c.ImagesFolder(), h + "/Command/Images");
  EXPECT_EQ(c.IniPath(), h + "/vintor4.ini");
  EXPECT_EQ(c.DeviceFilePath(), h + "/mdevice.xml");
  // The default of 8 subfolders gives cache0000 to cache0007, so cache0008 must not exist.
  for (const std::string& f : {c.LogFolder(), c.TempFolder(), c.CacheFolder(), c.NoCacheFolder(),
                               c.FrameFolder(), c.CommandFolder(), c.ImagesFolder(),
                               c.CacheFolder() + "/cache0000", c.CacheFolder() + "/cache0007"})
    EXPECT_TRUE(std::filesystem::is_directory(f)) << f;
  EXPECT_FALSE(std::filesystem::exists(c.CacheFolder() + "/cache0008"));
  EXPECT_TRUE(l.config.Log().IsOpen());
}

// Only the word true counts, in upper or lower case, after blanks around it and a pair of quotes
// are removed; 1 and yes are false. RequestLogging and UseCache default to true, so the empty
// value giving false shows that a key without a value does not fall back to its default.
TEST(ConfigValues, Booleans) {
  struct Case {
    const char* value;
    bool expect;
  } cases[] = {
      {"TRUE", true}, {"true", true}, {"True", true},   {"  true  ", true}, {"\"true\"", true},
      {"1", false},   {"yes", false}, {"truex", false}, {"", false},        {"false", false},
  };
  for (const auto& k : cases) {
    CServiceConfig c;
    c.ReadIniText(std::string("[Server]\nRequestLogging=") + k.value + "\nUseCache=" + k.value +
                      "\nAgentLogging=" + k.value +
                      "\n[ImageProcessing]\nPersistMetadata=" + k.value + "\n",
                  false);
    EXPECT_EQ(c.RequestLogging(), k.expect) << k.value;
    EXPECT_EQ(c.UseCache(), k.expect) << k.value;
    EXPECT_EQ(c.AgentLogging(), k.expect) << k.value;
    EXPECT_EQ(c.PersistMetadata(), k.expect) << k.value;
  }
}

// The value is taken as an unsigned 32-bit number, raised to at least 4 and multiplied by 1048576
// in 64 bits. So 5 gives 5242880, 4096 gives 4294967296, which no longer fits 32 bits, and -1
// wraps to 4294967295 megabytes. Text that is no number counts as 0 and ends at the 4 MB floor,
// not at the default of 64 MB.
TEST(ConfigValues, MaxCacheSizeInMegabytesWithAFloor) {
  struct Case {
    const char* value;
    int64_t bytes;
  } cases[] = {
      {"0", 4194304},
      {"4", 4194304},
      {"5", 5242880},
      {"64", 67108864},
      {"1", 4194304},
      {"4096", 4294967296LL},
      {"-1", 4294967295LL * 1048576},
      {"junk", 4194304},
  };
  for (const auto& k : cases) {
    CServiceConfig c;
    c.ReadIniText(std::string("[Server]\nMaxCacheSize=") + k.value + "\n", false);
    EXPECT_EQ(c.MaxCacheSize(), k.bytes) << k.value;
  }
}

TEST(ConfigValues, NumbersAndText) {
  // Section and key names are written in mixed case on purpose, since they are matched without
  // regard to case.
  CServiceConfig c;
  c.ReadIniText(
      "[server]\nport=70000\nKEEPLOGDAY=7\nCpuMask=0x0F\nWorkThreadCount=4\nRecyclePageSnap=5\n"
      "[ImageProcessing]\nImageJpegQuality=75\nMaxResizeWidth=800\nMaxResizeHeight=600\n"
      "AvailableCommands=Thumb,RESIZE\n",
      false);
  // The port keeps only its low 16 bits: 70000 - 65536 = 4464. It is neither clamped nor replaced
  // by the default.
  EXPECT_EQ(c.Port(), 70000 & 0xFFFF);
  EXPECT_EQ(c.KeepLogDay(), 7);
  // Numbers may be hexadecimal with a 0x prefix, so 0x0F reads as 15.
  EXPECT_EQ(c.CpuMask(), 15);
  EXPECT_EQ(c.WorkThreadCount(), 4);
  EXPECT_EQ(c.RecyclePageSnap(), 5);
  EXPECT_EQ(c.ImageJpegQuality(), 75);
  EXPECT_EQ(c.MaxResizeWidth(), 800);
  EXPECT_EQ(c.MaxResizeHeight(), 600);
  // The command list is stored in lower case, whatever the ini uses.
  EXPECT_EQ(c.AvailableCommands(), u"thumb,resize");
}

TEST(ConfigValues, TargetsFollowTheDefaultTarget) {
  CServiceConfig c;
  c.ReadIniText("[ImageProcessing]\nImageDefaultTarget=png\n", false);
  // None of the five targets has a key of its own in this text, so each takes the default target.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.ImageTargetAt(i), u"png") << i;
  EXPECT_EQ(c.ImageTarget(u"JPEG"), u"png");

  c.ReadIniText(
      "[ImageProcessing]\nImageDefaultTarget=png\nImageGifTarget=gif\nImageTifTarget="
      "0123456789abcdefXYZ\n",
      false);
  // The second read sets only the gif and tif targets, so jpg still follows the default, png. The
  // source name tiff below finds the value of ImageTifTarget.
  EXPECT_EQ(c.ImageTarget(u"jpg"), u"png");
  EXPECT_EQ(c.ImageTarget(u"gif"), u"gif");
  EXPECT_EQ(c.ImageTarget(u"tiff"), u"0123456789abcde");  // 15 characters kept
  EXPECT_EQ(c.ImageTarget(u"webp"), u"png");              // unknown sources use the default
}

// Each value is a path fragment and a command with a semicolon between them, and the first entry
// whose fragment occurs in the path wins. The search follows the key numbers from 0 to 31, not the
// order of lines in the ini. For /web/PHOTOS/BIG/a.jpg, Command0 does not match, Command3 does,
// and the empty fragment of Command31 is never reached. Command1 has no semicolon, and the entries
// around it still work.
TEST(ConfigLists, DefaultCommands) {
  CServiceConfig c;
  c.ReadIniText(
      "[DefaultCommand]\n"
      "Command3=Photos/Big;cmd=thumb&w=100\n"
      "Command0=Photos/Small;cmd=gray\n"
      "Command1=NoSemicolon\n"
      "Command31=;cmd=sepia\n"
      "Command32=/never/;cmd=blur\n",
      false);
  struct Case {
    const char16_t* path;
    const char16_t* expect;
  } cases[] = {
      {u"/web/PHOTOS/BIG/a.jpg", u"cmd=thumb&w=100"},
      {u"D:\\web\\PHOTOS/BIG\\a.jpg", u"cmd=thumb&w=100"},
      {u"/web/Photos/small/a.jpg", u"cmd=gray"},  // Command0 comes first in key order
      {u"/other/a.jpg", u"cmd=sepia"},            // the empty fragment matches every path
      {u"/never/a.jpg", u"cmd=sepia"},            // Command32 is past the list
  };
  for (const auto& k : cases) {
    auto found = c.FindDefaultCommand(k.path);
    ASSERT_TRUE(found) << vt4::platform::ToUtf8(k.path);
    EXPECT_EQ(*found, k.expect) << vt4::platform::ToUtf8(k.path);
  }
  // Key order decides when two fragments match.
  EXPECT_EQ(*c.FindDefaultCommand(u"/photos/big/photos/small/a.jpg"), u"cmd=gray");
  // A path over 260 characters is taken as empty: only the empty fragment matches it.
  EXPECT_EQ(*c.FindDefaultCommand(u"/photos/" + std::u16string(300, u'a')), u"cmd=sepia");

  // A re-read replaces the list.
  c.ReadIniText("[DefaultCommand]\nCommand0=photos;\n", false);
  // Nothing follows the semicolon, so this is a match with an empty command, which differs from no
  // match. The next check finds nothing because the catch-all Command31 went with the old list.
  EXPECT_EQ(*c.FindDefaultCommand(u"/PHOTOS/a.jpg"), u"");
  EXPECT_FALSE(c.FindDefaultCommand(u"/other/a.jpg"));
}

// The fields are path fragment, account and password; quotes let a password contain a semicolon.
// The path /var/www/SHARE/secret/a.jpg matches both Impersonate0 and Impersonate1, and the lower
// number wins, so a narrow path has to be numbered before a wider one that contains it.
TEST(ConfigLists, Impersonation) {
  CServiceConfig c;
  c.ReadIniText(
      "[Impersonation]\n"
      "Impersonate0=/Share/Secret;alice;\"pa;ss word\"\n"
      "Impersonate1=/share/;bob\n"
      "Impersonate2=/long/;carol;" +
          std::string(1100, 'p') +
          "\n"
          "Impersonate3=/long/;dave;pw\n",
      false);
  auto a = c.FindImpersonation(u"/var/www/SHARE/secret/a.jpg");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, u"alice");
  EXPECT_EQ(a->second, u"pa;ss word");
  auto b = c.FindImpersonation(u"/var/www/share/open/a.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, u"bob");
  // Impersonate1 has no third field; the entry still counts and its password is empty.
  EXPECT_EQ(b->second, u"");
  // A password longer than 1023 characters is not cut into a wrong one: the entry is skipped.
  auto d = c.FindImpersonation(u"/long/a.jpg");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, u"dave");
  EXPECT_FALSE(c.FindImpersonation(u"/elsewhere/a.jpg"));
}

// A rule is a name followed by fields of the form number:first,second, and names are compared
// without regard to case. Rule1 is split at blanks instead of semicolons, but not inside quotes,
// so "800: -5 ,x" stays one field and gives -5 and 0, the x being no number. In Rule3 the field of
// 130 digits ends the reading: 100 is kept, 200 is lost.
TEST(ConfigLists, ThumbnailRules) {
  CServiceConfig c;
  c.ReadIniText(
      "[ThumbnailRule]\n"
      "Rule0=mobile;320:100,75;320:1,1\n"
      "Rule1=Tablet 480:160,120 \"800: -5 ,x\" 1024\n"
      "Rule2=\"Big Screen\";1920:400,300\n"
      "Rule3=cut;100:1,1;" +
          std::string(130, '9') +
          ";200:2,2\n"
          "Rule4=;;\n",
      false);
  struct Case {
    const char16_t* name;
    int number;
    // Zeros also stand for "not found", so the lookups of 640 and 1024 cannot be told apart by
    // their result.
    std::pair<int, int> expect;
  } cases[] = {
      {u"mobile", 320, {100, 75}},  // the first entry of a key stays
      {u"Mobile", 320, {100, 75}}, {u"mobile", 640, {0, 0}},  {u"tablet", 480, {160, 120}},
      {u"tablet", 800, {-5, 0}},   {u"TABLET", 1024, {0, 0}}, {u"big screen", 1920, {400, 300}},
      {u"cut", 100, {1, 1}},       {u"cut", 200, {0, 0}},  // a field over 127 characters ended the
                                                           // list
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.FindRule(k.name, k.number), k.expect)
        << vt4::platform::ToUtf8(k.name) << " " << k.number;
}

TEST(ConfigLists, AccessPermit) {
  std::string many;
  for (int i = 1; i <= 70; ++i) many += "10.0.0." + std::to_string(i) + ";";
  struct Case {
    std::string value;
    const char* address;
    bool admitted;
  } cases[] = {
      {"192.168.0.0;127.0.0.1", "192.168.7.9", true},
      {"192.168.0.0;127.0.0.1", "127.0.0.1", true},
      {"192.168.0.0;127.0.0.1", "10.1.1.1", false},
      {"192.168.0.0;127.0.0.1", "192.169.0.1", false},
      {"0.0.0.0", "8.8.8.8", true},
      {"\"10.1.2.3\";127.0.0.1", "10.1.2.3", true},
      {"bad;10.9.9.9;", "10.9.9.9", true},
      {"10.1.2.3;" + std::string(32, '1') + ";127.0.0.1", "10.1.2.3", true},
      {"10.1.2.3;" + std::string(32, '1') + ";127.0.0.1", "127.0.0.1", false},
      {"10.1.2.3;" + std::string(31, '1') + ";127.0.0.1", "127.0.0.1", true},
      {many, "10.0.0.64", true},
      {many, "10.0.0.65", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& k : cases) {
    CServiceConfig c;
    c.ReadIniText("[Server]\nAccessPermit=" + k.value + "\n", false);
    EXPECT_EQ(c.IpFilter().Match(Ip(k.address)), k.admitted) << k.value << " / " << k.address;
  }
}

// The default of 2 applies only when the key is absent. A value that is present is held between 1
// and 16, so 0 and -3 give 1, not 2, and 99 gives 16.
TEST(ConfigServer, AcceptThreadCountDefaultsToTwoAndIsClamped) {
  struct Case {
    const char* ini;
    int32_t threads;
  } cases[] = {{"", 2},
               {"[Server]\nAcceptThreadCount=4\n", 4},
               {"[Server]\nAcceptThreadCount=6\n", 6},
               {"[Server]\nAcceptThreadCount=0\n", 1},
               {"[Server]\nAcceptThreadCount=-3\n", 1},
               {"[Server]\nAcceptThreadCount=99\n", 16}};
  for (const auto& c : cases) {
    CServiceConfig config;
    config.ReadIniText(c.ini, false);
    EXPECT_EQ(config.AcceptThreadCount(), c.threads) << c.ini;
  }
}

TEST(ConfigCachePath, ReadAtTheFirstReadOnly) {
  TempHome other;
  Loaded l("[Server]\nCachePath=" + other.path() + "/moved/\nCacheSubFolders=2\n");
  // The slash at the end of CachePath is dropped, so that joining "/cache0001" to it gives a
  // single slash.
  EXPECT_EQ(l.config.CacheFolder(), other.path() + "/moved");
  EXPECT_TRUE(std::filesystem::is_directory(other.path() + "/moved/cache0001"));
  EXPECT_FALSE(std::filesystem::exists(other.path() + "/moved/cache0002"));
  EXPECT_EQ(l.config.CacheSubFolders(), 2);
  // The no-cache folder stays under the program's own Cache folder.
  EXPECT_EQ(l.config.NoCacheFolder(), l.home.path() + "/Cache/nocache");

  WriteFile(l.config.IniPath(),
            "[Server]\nCachePath=" + other.path() + "/again\nCacheSubFolders=5\n");
  // This is a later read, so the new values of both cache keys are ignored: the count stays 2
  // instead of 5 and no folder named again appears.
  l.config.ReadIni(false);
  EXPECT_EQ(l.config.CacheFolder(), other.path() + "/moved");
  EXPECT_EQ(l.config.CacheSubFolders(), 2);
  EXPECT_FALSE(std::filesystem::exists(other.path() + "/again"));
}

TEST(ConfigCachePath, RelativePathsComeFromTheHomeAndNothingIsMadeWithoutOne) {
  {
    Loaded l("[Server]\nCachePath=results\nCacheSubFolders=1\n");
    // A relative CachePath is resolved against the home, not against the working folder of the
    // process.
    EXPECT_EQ(l.config.CacheFolder(), l.home.path() + "/results");
    EXPECT_TRUE(std::filesystem::is_directory(l.home / "results/cache0000"));
  }
  // A configuration that never loaded a layout (tests, fuzzing) creates no folder at all, not
  // even relative to the working folder.
  TempHome cwd;
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // check; otherwise later tests would run inside this temporary folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  CServiceConfig bare;
  // The flag has to be true: CachePath is ignored on later reads, so with false the test would
  // pass without trying anything.
  bare.ReadIniText("[Server]\nCachePath=stray\nCacheSubFolders=3\n", true);
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(ConfigCachePath, UncreatableFolderIsLoggedAndTheDefaultKept) {
  TempHome other;
  // A plain file stands where a parent folder is needed, so making sub below it fails for any
  // user, whatever the permissions.
  WriteFile(other / "plainfile", "x");
  Loaded l("[Server]\nCachePath=" + other.path() + "/plainfile/sub\n");
  EXPECT_EQ(l.config.CacheFolder(), l.home.path() + "/Cache");
  // ENOTDIR maps to "path not found".
  EXPECT_NE(l.LogText().find("# Cannot create a directory specified by ServerCachePath (3).\r\n"),
            std::string::npos)
      << l.LogText();
}

TEST(ConfigSecurity, ReadablePasswordsWarnOnceAndNeverShowThePassword) {
  const std::string ini = "[Impersonation]\nImpersonate0=/secret/;alice;Sup3rSecretPw\n";
  struct Case {
    mode_t mode;
    // The warning depends on the read bit for others: 0644 has it, while 0640 opens the file only
    // to the group and stays silent.
    bool warned;
  } cases[] = {{0644, true}, {0640, false}, {0600, false}};
  for (const auto& k : cases) {
    TempHome home;
    WriteFile(home / "vintor4.ini", ini);
    // Sets the exact mode, independent of the umask, and does so before Load makes the first read.
    chmod((home / "vintor4.ini").c_str(), k.mode);
    CServiceConfig c;
    c.Load(home.path());
    // Load has already read the ini, so this second read would repeat the warning if it were not
    // limited to one.
    c.ReadIni(false);
    std::string log = ReadFile(c.Log().CurrentPath());
    size_t first = log.find("readable by other accounts");
    EXPECT_EQ(first != std::string::npos, k.warned) << std::oct << k.mode << "\n" << log;
    if (first != std::string::npos) {
      EXPECT_EQ(log.find("readable by other accounts", first + 1), std::string::npos);
    }
    EXPECT_EQ(log.find("Sup3rSecretPw"), std::string::npos);
  }
  // No password, no warning.
  Loaded open_ini("[Impersonation]\nImpersonate0=/secret/;alice\n");
  // Load ran before this chmod, so the ReadIni after it is the read that meets mode 0644. The
  // entry names an account but no password, and that must not bring a warning.
  chmod(open_ini.config.IniPath().c_str(), 0644);
  open_ini.config.ReadIni(false);
  EXPECT_EQ(open_ini.LogText().find("readable by other accounts"), std::string::npos);
}

TEST(ConfigBadInput, StartsWithDefaults) {
  // A fixed seed gives the same 65536 bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string binary(1 << 16, '\0');
  for (char& ch : binary) ch = static_cast<char>(rng());
  std::string huge;
  huge.reserve(50u << 20);
  huge += "[Server]\n";
  // The text grows to at least 50 MB. Its length goes into each key name, and as the length keeps
  // growing no key occurs twice.
  while (huge.size() < (50u << 20))
    huge += "K" + std::to_string(huge.size()) + "=" + std::string(100, 'v') + "\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"binary", binary},
      {"huge", huge},
      {"malformed",
       "[Server\nPort\n=5\n[[x]]]\nPort==\n\xff\xfe\x00\n[ThumbnailRule]\nRule0=;;;:::,,,\n"
       "Rule1=a;::;,,;1:2:3:4:5\n[Impersonation]\nImpersonate0=\"\n[Server]\nAccessPermit=\";;;"
       "\"\n"},
      {"one long line", std::string(20u << 20, 'x')},
  };
  for (const auto& k : cases) {
    Loaded l(k.bytes);
    // An open log shows that Load carried on past the input; the two settings after it show that
    // defaults were used.
    EXPECT_TRUE(l.config.Log().IsOpen()) << k.name;
    EXPECT_EQ(l.config.MaxResizeWidth(), 2048) << k.name;
    EXPECT_EQ(l.config.AvailableCommands(), u"*") << k.name;
  }
}

TEST(ConfigBadInput, UnreadableIniAndFoldersDoNotStopTheLoad) {
  TempHome home;
  // An ini that is a folder, a log folder that is a file.
  std::filesystem::create_directory(home / "vintor4.ini");
  // A file holding the name of the log folder keeps that folder, and so the log, from being
  // created.
  WriteFile(home / "LogFiles", "not a folder");
  CServiceConfig c;
  // Load still returns true. The port and the address filter checked below have their defaults, so
  // the service would have usable settings without an ini or a log.
  EXPECT_TRUE(c.Load(home.path()));
  EXPECT_EQ(c.Port(), 19985);
  EXPECT_FALSE(c.Log().IsOpen());
  c.Log().WriteMessage("# %s\r\n", "dropped");  // no file: the line is dropped
  EXPECT_TRUE(c.IpFilter().Match(Ip("127.0.0.1")));
}

TEST(ConfigHousekeeping, OldLogsGoAfterKeepLogDay) {
  struct Case {
    int64_t days_later;
    bool deleted;
  } cases[] = {{29, false}, {31, true}};
  for (const auto& k : cases) {
    Loaded l("[Server]\nKeepLogDay=30\n");
    WriteFile(l.config.LogFolder() + "/20200101.log", "old");
    WriteFile(l.config.LogFolder() + "/notes.txt", "kept");
    // File times count units of 100 ns, 10000000 to the second, so 31 days are 31 * 86400 *
    // 10000000 = 26784000000000 units, which needs 64 bits.
    const int64_t later = k.days_later * 86400 * 10000000;
    // The clock is moved forward instead of making the files older. The offset is captured by
    // value, because the function is stored and called later by RemoveOldLogs.
    l.config.SetRemoverClockForTesting([later] {
      return vt4::platform::FileTimeNow() + static_cast<vt4::platform::FileTime>(later);
    });
    EXPECT_TRUE(l.config.RemoveOldLogs());
    // The name says 2020, yet the log survives at 29 days, so its age comes from the time of the
    // file and not from its name. The text file is just as old and stays in both cases, so age
    // alone does not decide.
    EXPECT_EQ(!vt4::test::Exists(l.config.LogFolder() + "/20200101.log"), k.deleted)
        << k.days_later;
    EXPECT_TRUE(vt4::test::Exists(l.config.LogFolder() + "/notes.txt"));
  }
}

TEST(ConfigHousekeeping, LoadClearsLeftoversOfAnEarlierRun) {
  TempHome home;
  std::filesystem::create_directories(home / "TempFiles/sub");
  std::filesystem::create_directories(home / "Cache/nocache");
  for (const char* f :
       {"TempFiles/rb_1_0.tmp", "TempFiles/sub/x", "Cache/nocache/a.jpg", "Cache/keep.dat"})
    WriteFile(home / f, "x");
  CServiceConfig c;
  // Must be set before Load, because the clearing happens inside it. The clock runs 5 seconds
  // ahead, so files written a moment ago already look like leftovers from before the start.
  c.SetRemoverClockForTesting([] { return vt4::platform::FileTimeNow() + 5 * 10000000ull; });
  c.Load(home.path());
  for (const char* f : {"TempFiles/rb_1_0.tmp", "TempFiles/sub/x", "Cache/nocache/a.jpg"})
    EXPECT_FALSE(vt4::test::Exists(home / f)) << f;
  // Files in subfolders are deleted, but the subfolders themselves stay.
  EXPECT_TRUE(std::filesystem::is_directory(home / "TempFiles/sub"));
  EXPECT_TRUE(vt4::test::Exists(home / "Cache/keep.dat"));  // only the two folders are cleared
}

TEST(ConfigHousekeeping, FirstReadWithoutALayoutCreatesNothing) {
  TempHome home;
  auto cwd = std::filesystem::current_path();
  // The working folder is moved to an empty place, so that a folder created by a relative path
  // would show up there.
  std::filesystem::current_path(home.path());
  CServiceConfig c;
  c.ReadIniText("[Server]\nCacheSubFolders=3\n", true);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  // The setting is taken over even though there is no home in which to create the three folders.
  EXPECT_EQ(c.CacheSubFolders(), 3);
}
