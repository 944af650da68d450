#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/event.h"
#include "platform/file_time.h"
#include "config/config.h"
#include "tests/common/test_home.h"

using vt4::config::CServiceConfig;

using vt4::test::Exists;
using vt4::test::TempHome;
using vt4::test::WaitFor;
using vt4::test::WriteFile;

namespace {

// A loaded configuration whose watcher runs on a private home; the device hook counts calls.
class Watcher : public ::testing::Test {
 protected:
  void Start(int period_ms = 60000) {
    WriteFile(home_ / "vintor4.ini", "[Server]\nPort=1000\n");
    config_.Load(home_.path());
    config_.SetDeviceReloadHook([this] { ++device_calls_; });
    config_.SetWatcherPeriodForTesting(period_ms);
    config_.StartWatcher(&stop_);
  }
  void TearDown() override {
    stop_.Set();
    EXPECT_TRUE(config_.WaitWatcher(10000));
  }
  // Waits until the watcher has handled one more notification than |before|.
  void Handled(uint64_t before) {
    ASSERT_TRUE(WaitFor([&] { return config_.GetWatcherStats().notifications > before; }));
  }

  TempHome home_;
  vt4::platform::CEvent stop_;
  CServiceConfig config_;
  std::atomic<int> device_calls_{0};
};

}  // namespace

TEST_F(Watcher, RewrittenIniIsReadAgain) {
  Start();
  ASSERT_EQ(config_.Port(), 1000);
  auto before = config_.GetWatcherStats();
  WriteFile(home_ / "vintor4.ini", "[Server]\nPort=2000\n");
  ASSERT_TRUE(WaitFor([&] { return config_.GetWatcherStats().ini_reloads > before.ini_reloads; }));
  EXPECT_EQ(config_.Port(), 2000);
  EXPECT_EQ(device_calls_, 0);
}

TEST_F(Watcher, SameTimeButNewFileIsReadAgain) {
  Start();
  vt4::platform::FileInfo old = vt4::platform::StatFile(home_ / "vintor4.ini");
  // An editor that writes a new file and renames it over the old one, on a coarse clock.
  WriteFile(home_ / "vintor4.ini.new", "[Server]\nPort=3000\n");
  timespec times[2] = {vt4::platform::TimespecFromFileTime(old.last_write),
                       vt4::platform::TimespecFromFileTime(old.last_write)};
  ASSERT_EQ(utimensat(AT_FDCWD, (home_ / "vintor4.ini.new").c_str(), times, 0), 0);
  auto before = config_.GetWatcherStats();
  std::filesystem::rename(home_ / "vintor4.ini.new", home_ / "vintor4.ini");
  ASSERT_TRUE(WaitFor([&] { return config_.GetWatcherStats().ini_reloads > before.ini_reloads; }));
  EXPECT_EQ(config_.Port(), 3000);
}

TEST_F(Watcher, OtherFilesReloadNothing) {
  Start();
  auto before = config_.GetWatcherStats();
  WriteFile(home_ / "readme.txt", "hello");
  Handled(before.notifications);
  // Attributes of the ini itself changing leave its time, inode and size alone.
  before = config_.GetWatcherStats();
  chmod((home_ / "vintor4.ini").c_str(), 0600);
  Handled(before.notifications);
  auto after = config_.GetWatcherStats();
  EXPECT_EQ(after.ini_reloads, 0u);
  EXPECT_EQ(after.device_reloads, 0u);
  EXPECT_EQ(device_calls_, 0);
  EXPECT_EQ(config_.Port(), 1000);
}

// An ini being written in place (truncated, half of it there) is not read when another file
// of the folder wakes the watcher meanwhile; its own close is what makes it read.
TEST_F(Watcher, HalfWrittenIniIsNotRead) {
  Start();
  std::ofstream ini(home_ / "vintor4.ini", std::ios::trunc);
  ini << "[Server]\n" << std::flush;
  auto before = config_.GetWatcherStats();
  WriteFile(home_ / "readme.txt", "hello");
  Handled(before.notifications);
  EXPECT_EQ(config_.GetWatcherStats().ini_reloads, 0u);
  EXPECT_EQ(config_.Port(), 1000);
  ini << "Port=2000\n";
  ini.close();
  ASSERT_TRUE(WaitFor([&] { return config_.Port() == 2000; }));
}

TEST_F(Watcher, DeviceFileCallsOnlyTheHook) {
  Start();
  auto before = config_.GetWatcherStats();
  WriteFile(home_ / "mdevice.xml", "<devices/>");
  ASSERT_TRUE(WaitFor([&] { return device_calls_ == 1; }));
  Handled(before.notifications);
  EXPECT_EQ(config_.GetWatcherStats().ini_reloads, 0u);
  before = config_.GetWatcherStats();
  WriteFile(home_ / "mdevice.xml", "<devices><device/></devices>");
  ASSERT_TRUE(WaitFor([&] { return device_calls_ == 2; }));
  EXPECT_EQ(config_.GetWatcherStats().ini_reloads, 0u);
}

TEST_F(Watcher, IniCreatedLaterIsPickedUp) {
  config_.Load(home_.path());
  config_.StartWatcher(&stop_);
  EXPECT_EQ(config_.Port(), 19985);
  WriteFile(home_ / "vintor4.ini", "[Server]\nPort=4000\n");
  ASSERT_TRUE(WaitFor([&] { return config_.Port() == 4000; }));
}

TEST_F(Watcher, EverySixtiethTimeoutCleansTheNoCacheFolder) {
  WriteFile(home_ / "vintor4.ini", "");
  config_.Load(home_.path());
  // The files look three days old to the remover; only the hourly clean-up takes a day.
  config_.SetRemoverClockForTesting(
      [] { return vt4::platform::FileTimeNow() + 3ull * 86400 * 10000000; });
  WriteFile(config_.NoCacheFolder() + "/stale.jpg", "x");
  config_.SetWatcherPeriodForTesting(1);
  config_.StartWatcher(&stop_);
  ASSERT_TRUE(WaitFor([&] { return config_.GetWatcherStats().cleanups >= 1; }));
  EXPECT_GE(config_.GetWatcherStats().timeouts, 60u);
  EXPECT_FALSE(Exists(config_.NoCacheFolder() + "/stale.jpg"));
}

TEST_F(Watcher, StopEventEndsIt) {
  Start();
  EXPECT_TRUE(config_.WatcherRunning());
  EXPECT_FALSE(config_.WaitWatcher(0));
  stop_.Set();
  EXPECT_TRUE(config_.WaitWatcher(10000));
  EXPECT_FALSE(config_.WatcherRunning());
}

TEST(WatcherLifetime, DestroyingTheConfigurationEndsARunningWatcher) {
  TempHome home;
  vt4::platform::CEvent stop;
  {
    CServiceConfig config;
    config.Load(home.path());
    config.StartWatcher(&stop);
  }
  SUCCEED();
}
