// The mobile device detector over a device table: matching, precise and imprecise answers, the
// per-agent cache, the unknown-agent log, loading and reloading, and concurrent use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/mobile_detector.h"
#include "platform/event.h"
#include "platform/text.h"
#include "tests/common/temp_folder.h"
#include "config/config.h"

using vt4::config::CServiceConfig;
using vt4::devices::DeviceInfo;

using vt4::devices::CDeviceTableDetector;
using vt4::platform::U16;

namespace {

// Indented with line ends and tabs only: spaces between tags would be text nodes and shift the
// positions the detector reads.
const char kTable[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<mdevice>\r\n"
    "\t<about>test table</about>\r\n"
    "\t<devices>\r\n"
    "\t\t<family user_agent=\"iphone\" res_width=\"390\" res_height=\"844\"></family>\r\n"
    "\t\t<family user_agent=\"Android\" res_width=\"360\" res_height=\"800\">\r\n"
    "\t\t\t<model user_agent=\"SM-S911,sm-s918,,\" res_width=\"412\" res_height=\"915\"/>\r\n"
    "\t\t\t<model user_agent=\"pixel 7, pixel 8\" res_width=\"412\" res_height=\"892\"/>\r\n"
    "\t\t</family>\r\n"
    "\t\t<family user_agent=\"kindle\" res_width=\"wide\" res_height=\"600px\"/>\r\n"
    "\t</devices>\r\n"
    "</mdevice>\r\n";

// The same with a last family that has no user_agent: it matches everything that reaches it.
std::string TableWithCatchAll() {
  std::string t = kTable;
  t.insert(t.find("\t</devices>"), "\t\t<family res_width=\"1024\" res_height=\"768\"/>\r\n");
  return t;
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.empty()); }

  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(home_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Configuration over |home_| with AgentLogging as given.
  std::unique_ptr<CServiceConfig> Config(bool agent_logging) {
    WriteFile("vintor4.ini", std::string("[Server]\r\nAgentLogging=") +
                                 (agent_logging ? "true" : "false") + "\r\n");
    auto config = std::make_unique<CServiceConfig>();
    EXPECT_TRUE(config->Load(home_));
    return config;
  }
  std::vector<std::string> LogLines() {
    std::ifstream in(home_ + "/LogFiles/notdetected.log", std::ios::binary);
    std::vector<std::string> lines;
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find("\r\n", start);
      if (end == std::string::npos) {
        lines.push_back("UNTERMINATED:" + all.substr(start));
        break;
      }
      lines.push_back(all.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // The agent part of each log line, after "YYYY-MM-DD HH:MM:SS ".
  std::vector<std::string> LoggedAgents() {
    std::vector<std::string> agents;
    for (const std::string& line : LogLines()) {
      EXPECT_GE(line.size(), 20u) << line;
      if (line.size() < 20) continue;
      EXPECT_EQ(line[4], '-');
      EXPECT_EQ(line[10], ' ');
      EXPECT_EQ(line[13], ':');
      EXPECT_EQ(line[19], ' ');
      agents.push_back(line.substr(20));
    }
    return agents;
  }

  vt4::test::TempFolder temp_;
  std::string home_ = temp_.path();
};

struct DetectCase {
  const char* agent;
  int32_t detected, width, height;
  bool logged;
};

TEST_F(DetectorTest, MatchesFamiliesAndModels) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  const DetectCase cases[] = {
      // Lower-case family text, agent in capitals; a family without models is precise.
      {"Mozilla/5.0 (IPHONE; CPU iPhone OS 17_0 like Mac OS X)", 1, 390, 844, false},
      // Family texts are lower-cased too; the first model piece that occurs wins.
      {"Mozilla/5.0 (Linux; Android 14; SM-S918B)", 1, 412, 915, false},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 7)", 1, 412, 892, false},
      // " pixel 8" keeps its space: "; Pixel 8" matches, ";Pixel 8" does not.
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", 1, 412, 892, false},
      {"Mozilla/5.0 (Linux; Android 14;Pixel 8)", 1, 360, 800, true},
      // Models present but none matches: the family's size, imprecise.
      {"Mozilla/5.0 (Linux; Android 13; Moto G)", 1, 360, 800, true},
      // Sizes that are not numbers read as 0; leading digits are read.
      {"Mozilla/5.0 (X11; Linux) Kindle/3.0", 1, 0, 600, false},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0, 0, 0, true},
      {"", 0, 0, 0, false},
  };
  std::vector<std::string> expected_log;
  for (const DetectCase& c : cases) {
    DeviceInfo info{7, 7, 7};
    EXPECT_EQ(detector.Detect(U16(c.agent), &info), c.detected) << c.agent;
    EXPECT_EQ(info.detected, c.detected) << c.agent;
    EXPECT_EQ(info.res_width, c.width) << c.agent;
    EXPECT_EQ(info.res_height, c.height) << c.agent;
    if (c.logged) expected_log.push_back(c.agent);
  }
  EXPECT_EQ(LoggedAgents(), expected_log);
}

TEST_F(DetectorTest, FamilyWithoutAgentMatchesEverything) {
  WriteFile("mdevice.xml", TableWithCatchAll());
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(u"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", &info), 1);
  EXPECT_EQ(info.res_width, 1024);
  EXPECT_EQ(info.res_height, 768);
  EXPECT_EQ(detector.Detect(u"", &info), 1);
  // Earlier families still come first.
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
  EXPECT_EQ(info.res_width, 390);
  EXPECT_TRUE(LoggedAgents().empty());
}

TEST_F(DetectorTest, ImpreciseAgentIsLoggedOnceUntilReload) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  const std::u16string agent = u"Mozilla/5.0 (Linux; Android 13; Moto G)";
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(agent, &info), 1);
  EXPECT_EQ(detector.Detect(agent, &info), 1);  // from the cache, not logged
  EXPECT_EQ(info.res_width, 360);
  // The cache is keyed by the lower-cased agent.
  EXPECT_EQ(detector.Detect(vt4::platform::LowerAscii(agent), &info), 1);
  EXPECT_EQ(LoggedAgents().size(), 1u);
  EXPECT_EQ(detector.CachedAgentCount(), 1u);

  // Touching the file (same content) reloads and empties the cache.
  EXPECT_TRUE(detector.Reload());
  EXPECT_EQ(detector.CachedAgentCount(), 0u);
  EXPECT_EQ(detector.Detect(agent, &info), 1);
  EXPECT_EQ(LoggedAgents().size(), 2u);

  // An agent nothing matches is not cached, so it is logged each time.
  EXPECT_EQ(detector.Detect(u"Desktop", &info), 0);
  EXPECT_EQ(detector.Detect(u"Desktop", &info), 0);
  EXPECT_EQ(LoggedAgents().size(), 4u);
}

// Through the configuration watcher, as the service wires it: touching the file (content
// unchanged) reloads the table and empties the cache.
TEST_F(DetectorTest, WatcherReloadsWhenFileIsTouched) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(false);
  CDeviceTableDetector detector(*config);
  config->SetDeviceReloadHook([&detector] { detector.Reload(); });
  vt4::platform::CEvent stop;
  config->StartWatcher(&stop);
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
  EXPECT_EQ(detector.CachedAgentCount(), 1u);
  const std::string path = home_ + "/mdevice.xml";
  timespec times[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  for (int i = 0; i < 2000 && detector.CachedAgentCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(detector.CachedAgentCount(), 0u);
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
  stop.Set();
  EXPECT_TRUE(config->WaitWatcher(-1));
}

TEST_F(DetectorTest, NoLogWhenAgentLoggingIsOff) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(false);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(u"Desktop", &info), 0);
  EXPECT_EQ(detector.Detect(u"Android; Moto G", &info), 1);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/LogFiles/notdetected.log"));
}

TEST_F(DetectorTest, LoggedAgentKeepsItsCaseAndCannotForgeLines) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  detector.Detect(u"Evil/1.0\r\n2026-01-01 00:00:00 forged", &info);
  detector.Detect(u"UPPER lower", &info);
  EXPECT_EQ(LoggedAgents(),
            (std::vector<std::string>{"Evil/1.0??2026-01-01 00:00:00 forged", "UPPER lower"}));
}

TEST_F(DetectorTest, MissingFileDetectsNothingAndLogsNothing) {
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 0);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/LogFiles/notdetected.log"));
  // The file appears: a reload picks it up.
  WriteFile("mdevice.xml", kTable);
  EXPECT_TRUE(detector.LoadDevices());
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
}

TEST_F(DetectorTest, FailedReloadKeepsPreviousTableAndEmptiesCache) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(false);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
  EXPECT_EQ(detector.CachedAgentCount(), 1u);
  std::filesystem::remove(home_ + "/mdevice.xml");
  EXPECT_FALSE(detector.LoadDevices());
  EXPECT_EQ(detector.CachedAgentCount(), 0u);
  EXPECT_EQ(detector.Detect(u"Android; Pixel 7", &info), 1);
  EXPECT_EQ(info.res_height, 892);
  // A folder in the file's place cannot be read either.
  std::filesystem::create_directory(home_ + "/mdevice.xml");
  EXPECT_FALSE(detector.LoadDevices());
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
}

TEST_F(DetectorTest, ReloadReadsNewContent) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(false);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
  std::string changed = kTable;
  changed.replace(changed.find("390"), 3, "430");
  WriteFile("mdevice.xml", changed);
  EXPECT_TRUE(detector.Reload());
  EXPECT_EQ(detector.Detect(u"iPhone", &info), 1);
  EXPECT_EQ(info.res_width, 430);
}

TEST_F(DetectorTest, Encodings) {
  auto config = Config(false);
  const uint32_t saved = vt4::platform::AnsiCodePage();
  struct Case {
    std::string prefix, family;
    uint32_t ansi;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF", "caf\xC3\xA9", 1252},  // the UTF-8 mark wins over the code page
      {"", "caf\xE9", 1252},                  // no mark: the ANSI code page
      {"", "caf\xC3\xA9", 65001},
  };
  for (const Case& c : cases) {
    vt4::platform::SetAnsiCodePageForTesting(c.ansi);
    WriteFile("mdevice.xml", c.prefix + "<m><a/><l><f user_agent=\"" + c.family +
                                 "\" res_width=\"5\" res_height=\"6\"/></l></m>");
    CDeviceTableDetector detector(*config);
    DeviceInfo info;
    EXPECT_EQ(detector.Detect(u"Mozilla CAF\u00e9 browser", &info), 1) << c.ansi << c.prefix.size();
    EXPECT_EQ(info.res_width, 5);
  }
  vt4::platform::SetAnsiCodePageForTesting(saved);
}

// Positions, not tag names, decide what is read; text nodes count as children.
TEST_F(DetectorTest, PositionalStructure) {
  auto config = Config(false);
  struct Case {
    const char* file;
    int32_t detected, width;
  };
  const Case cases[] = {
      {"<x><y/><z><w user_agent=\"ipad\" res_width=\"1\"/></z></x>", 1, 1},
      // Tag names do not matter; the first child of the document element is not used.
      {"<x><z><w user_agent=\"ipad\" res_width=\"2\"/></z><z><w user_agent=\"ipad\" "
       "res_width=\"3\"/></z></x>",
       1, 3},
      // A space before the second child makes the space the device list.
      {"<x><y/> <z><w user_agent=\"ipad\" res_width=\"1\"/></z></x>", 0, 0},
      // A comment before the document element becomes the document element.
      {"<!-- list --><x><y/><z><w user_agent=\"ipad\" res_width=\"1\"/></z></x>", 0, 0},
      // A space between families is a family without user_agent: it matches everything.
      {"<x><y/><z> <w user_agent=\"ipad\" res_width=\"1\"/></z></x>", 1, 0},
      // A document element with one child has no device list.
      {"<x><z><w user_agent=\"ipad\" res_width=\"1\"/></z></x>", 0, 0},
      // A malformed tail: the part read before the error is used.
      {"<x><y/><z><w user_agent=\"ipad\" res_width=\"4\"/></q><w", 1, 4},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    WriteFile("mdevice.xml", c.file);
    CDeviceTableDetector detector(*config);
    DeviceInfo info;
    EXPECT_EQ(detector.Detect(u"Mozilla (iPad)", &info), c.detected) << c.file;
    EXPECT_EQ(info.res_width, c.width) << c.file;
  }
}

TEST_F(DetectorTest, ModelListPieces) {
  auto config = Config(false);
  const std::string long_piece(128, 'q');
  struct Case {
    std::string models;
    const char* agent;
    int32_t width;
  };
  const Case cases[] = {
      {"a1,b2", "xx b2 yy", 9},
      {",,,b2,,", "b2", 9},
      {"a1, b2", "xb2", 1},  // " b2" needs the space
      {"a1, b2", "x b2", 9},
      {long_piece + ",b2", "b2", 1},  // a piece over 127 characters ends the list
      {std::string(127, 'q') + ",b2", "b2", 9},
      {"", "anything", 1},
  };
  for (const Case& c : cases) {
    WriteFile("mdevice.xml", "<x><y/><z><f res_width=\"1\"><m user_agent=\"" + c.models +
                                 "\" res_width=\"9\"/></f></z></x>");
    CDeviceTableDetector detector(*config);
    DeviceInfo info;
    EXPECT_EQ(detector.Detect(U16(c.agent), &info), 1) << c.models;
    EXPECT_EQ(info.res_width, c.width) << c.models;
  }
}

// Our shipped table answers the agents of common devices.
TEST_F(DetectorTest, SampleTable) {
  std::ifstream in(std::string(VT4_SOURCE_DIR) + "/samples/mdevice.xml", std::ios::binary);
  ASSERT_TRUE(in.good());
  WriteFile("mdevice.xml",
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  const DetectCase cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
       1, 390, 844, false},
      {"Mozilla/5.0 (iPod touch; CPU iPhone OS 15_7 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
       "like Gecko) Mobile/15E148",
       1, 320, 568, false},
      {"Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.1 Mobile/15E148 Safari/604.1",
       1, 820, 1180, false},
      {"Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       1, 384, 824, false},
      {"Mozilla/5.0 (Linux; Android 14; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       1, 800, 1280, false},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8 Pro) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       1, 448, 998, false},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       1, 412, 915, false},
      {"Mozilla/5.0 (Linux; Android 11; KFTRWI) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Silk/120.3.1 like Chrome/120.0.0.0 Safari/537.36",
       1, 800, 1280, false},
      {"Mozilla/5.0 (Linux; Android 13; XQ-CT54) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       1, 360, 800, false},
      {"Mozilla/5.0 (Linux; Android 13; Lenovo TB-X606F) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       1, 800, 1280, true},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36",
       0, 0, 0, true},
  };
  size_t logged = 0;
  for (const DetectCase& c : cases) {
    DeviceInfo info;
    EXPECT_EQ(detector.Detect(U16(c.agent), &info), c.detected) << c.agent;
    EXPECT_EQ(info.res_width, c.width) << c.agent;
    EXPECT_EQ(info.res_height, c.height) << c.agent;
    logged += c.logged;
  }
  EXPECT_EQ(LoggedAgents().size(), logged);
}

TEST_F(DetectorTest, HostileFiles) {
  auto config = Config(true);
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  std::string garbage;
  uint32_t x = 2463534242u;
  for (int i = 0; i < 65536; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    garbage.push_back(static_cast<char>(x));
  }
  const std::string files[] = {
      deep,
      garbage,
      "\xEF\xBB\xBF" + garbage,
      "",
      "\xEF\xBB\xBF",
      "\xEF\xBB",
      "<x><y/><z><f user_agent=\"never closed",
      "<x><y/><z><f user_agent=\"&amp&lt&dq\" res_width=\"&#1;\"/></z></x>",
      std::string("<x>\0<y/>", 8),
  };
  for (const std::string& f : files) {
    WriteFile("mdevice.xml", f);
    CDeviceTableDetector detector(*config);
    DeviceInfo info;
    int32_t r = detector.Detect(u"Mozilla iPhone", &info);
    EXPECT_TRUE(r == 0 || r == 1);
    EXPECT_TRUE(detector.LoadDevices());
  }
}

TEST_F(DetectorTest, CacheStaysBounded) {
  WriteFile("mdevice.xml", TableWithCatchAll());
  auto config = Config(false);
  CDeviceTableDetector detector(*config);
  DeviceInfo info;
  for (size_t i = 0; i < CDeviceTableDetector::kMaxCachedAgents + 10; ++i)
    ASSERT_EQ(detector.Detect(U16("agent " + std::to_string(i)), &info), 1);
  EXPECT_LE(detector.CachedAgentCount(), CDeviceTableDetector::kMaxCachedAgents);
  EXPECT_GE(detector.CachedAgentCount(), 1u);
}

// Detect on many threads while the table is reloaded: the sanitizer build catches a walk over
// a tree being deleted.
TEST_F(DetectorTest, DetectWhileReloading) {
  WriteFile("mdevice.xml", kTable);
  auto config = Config(true);
  CDeviceTableDetector detector(*config);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        DeviceInfo info;
        std::u16string agent = U16("Android; Pixel 7 #" + std::to_string(t * 1000000 + i++ % 500));
        if (detector.Detect(agent, &info) != 1 || info.res_height != 892) ++wrong;
        detector.Detect(u"Desktop browser", &info);
      }
    });
  }
  for (int i = 0; i < 200; ++i) detector.Reload();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
