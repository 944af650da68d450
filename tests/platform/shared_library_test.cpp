// Libraries opened on first use: every entry point filled or a refusal with the reason; a table
// loaded once however many threads ask for it at the same moment.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared_library.h"

using vt4::platform::CEntryPoint;
using vt4::platform::CLoadedOnce;
using vt4::platform::OpenLibrary;

TEST(SharedLibrary, FillsEveryEntryPointOrRefusesWithTheReason) {
  // Each case asks for cos and a second symbol. The second case fails on the library itself; the
  // third opens a real library but lacks one symbol, which must refuse the whole load.
  struct Case {
    const char* soname;
    const char* second_entry;
    const char* error_names;  // null: opens
  } cases[] = {
      {"libm.so.6", "sqrt", nullptr},
      {"libvt4-no-such-library.so.1", "sqrt", "libvt4-no-such-library.so.1"},
      {"libm.so.6", "vt4_no_such_entry_point", "vt4_no_such_entry_point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname + std::string(" ") + c.second_entry);
    double (*cosine)(double) = nullptr;
    double (*second)(double) = nullptr;
    // Each entry pairs a symbol name with the address of the pointer that OpenLibrary fills in.
    const CEntryPoint entries[] = {{"cos", &cosine}, {c.second_entry, &second}};
    std::string error;
    const bool opened = OpenLibrary(c.soname, entries, &error);
    if (!c.error_names) {
      ASSERT_TRUE(opened) << error;
      EXPECT_EQ(cosine(0.0), 1.0);
      EXPECT_EQ(second(16.0), 4.0);
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_FALSE(opened);
      // The message must name what was missing, the library or the symbol.
      EXPECT_NE(error.find(c.error_names), std::string::npos) << error;
    }
  }
}

namespace {

struct Table {
  double (*cosine)(double);
};
// Count how often the loaders below run. They are atomic because the test threads could reach a
// loader at the same time if the once-only rule broke.
std::atomic<int> loads{0}, failed_loads{0};

bool LoadTable(Table* t, std::string* error) {
  ++loads;
  const CEntryPoint entries[] = {{"cos", &t->cosine}};
  return OpenLibrary("libm.so.6", entries, error);
}
// Uses the same Table type as LoadTable. As a different template argument it makes CLoadedOnce a
// separate type, with its own result and error.
bool LoadMissing(Table* t, std::string* error) {
  ++failed_loads;
  const CEntryPoint entries[] = {{"cos", &t->cosine}};
  return OpenLibrary("libvt4-no-such-library.so.1", entries, error);
}

}  // namespace

TEST(SharedLibrary, LoadedOnceForAllThreadsAndAFailureStays) {
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  // Each of 8 threads adds one for the working table and one for the refused one, hence 16.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const Table* t = CLoadedOnce<Table, LoadTable>::Get();
      if (t && t->cosine(0.0) == 1.0) ++seen;
      if (!CLoadedOnce<Table, LoadMissing>::Get()) ++seen;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen, 16);
  EXPECT_EQ(loads, 1);
  // A failure is remembered: eight requests lead to a single attempt, and the later ones get null
  // without trying again.
  EXPECT_EQ(failed_loads, 1);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_TRUE((CLoadedOnce<Table, LoadTable>::Error().empty()));
  EXPECT_NE((CLoadedOnce<Table, LoadMissing>::Error().find("libvt4-no-such-library")),
            std::string::npos);
}
