/*
 * Makes a child process fault on purpose, once by a write to a protected page and once by running
 * out of stack, then reads the dump the child left and checks its text from the parent. The
 * handler is installed inside the death statement, so these two tests leave the parent's signal
 * handling alone. The last test installs it in the test process and checks just the path.
 */
#include "service/crash_report.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "tests/common/test_home.h"

using vt4::test::ReadFile;
using vt4::test::TempHome;

namespace {

void NoCoreFiles() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int Recurse(int depth) {
  // Volatile keeps the 4096 bytes in every frame, and adding pad[0] after the call returns keeps
  // this from being a tail call, so the stack really runs out.
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

}  // namespace

TEST(CrashReportDeath, FaultIsReportedWithItsAddress) {
  // Forked, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempHome home;
  // A page that may not be touched: the write faults at a known address.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EXIT(
      {
        NoCoreFiles();
        vt4::service::InstallCrashReport("crashy", home.path());
        *static_cast<volatile int*>(page) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  munmap(page, 4096);
  char address[32];
  snprintf(address, sizeof address, "address: %p\n", page);
  std::string dump = ReadFile(home / "crashy.dmp");
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(address), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:\n"), std::string::npos) << dump;
}

TEST(CrashReportDeath, StackOverflowIsReportedOnTheSpareStack) {
  // Forked, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempHome home;
  EXPECT_EXIT(
      {
        NoCoreFiles();
        vt4::service::InstallCrashReport("overflow", home.path());
        Recurse(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::string dump = ReadFile(home / "overflow.dmp");
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << dump;
}

TEST(CrashReport, PathIsBesideTheGivenFolder) {
  TempHome home;
  ASSERT_TRUE(vt4::service::InstallCrashReport("vintor4", home.path()));
  EXPECT_EQ(vt4::service::CrashReportPath(), home / "vintor4.dmp");
  // The handler went into the test process itself, so SIGSEGV gets its default action back for
  // whatever runs next.
  signal(SIGSEGV, SIG_DFL);
}
