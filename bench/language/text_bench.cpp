// Cost of the per-request command text work: parsing one line, expanding a named command.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "language/expand.h"
#include "language/named_command.h"
#include "language/param_set.h"

using namespace vt4::language;

namespace {

// 80 characters, the shape of a typical thumbnail request.
const std::u16string kLine =
    u"cmd=thumb&w=120&h=90&bgcolor=#FFFFFF&quality=85&mode=fit&align=center&sharpen=1";

void BM_ParseCommandText(benchmark::State& state) {
  for (auto _ : state) {
    // The set is built and destroyed inside the loop, so its allocations and clean-up count as
    // part of a parse.
    CParamSet set = ParseCommandText(kLine);
    benchmark::DoNotOptimize(set);
  }
  // Bytes are UTF-16 storage, two per character, so the reported rate is twice the characters per
  // second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLine.size() * sizeof(char16_t)));
}
BENCHMARK(BM_ParseCommandText);

void BM_ExpandFourLines(benchmark::State& state) {
  CNamedCommand named;
  const char16_t* lines[] = {
      u"cmd=thumb&w=<%w%>&h=<%h%>&bgcolor=<%bg%>",
      u"cmd=sharpen&amount=<%s%>",
      u"cmd=text&text=<%caption%>&x=10&y=<%ty%>&color=#80FFFFFF&size=12",
      u"cmd=frame&name=<%frame%>&w=<%w%>",
  };
  for (const char16_t* l : lines) named.lines[named.count++] = ParseCommandText(l);
  // The request has a value for each placeholder in the templates; w serves two of them, on the
  // first and the last line.
  const CParamSet request =
      ParseCommandText(u"cmd=mythumb&w=120&h=90&bg=#000000&s=2&caption=Hello+world&ty=80&frame=f1");
  for (auto _ : state) {
    for (int i = 0; i < named.count; ++i) {
      // A new set for each line, so nothing from the previous expansion carries over.
      CParamSet out;
      Expand(named, i, request, out);
      benchmark::DoNotOptimize(out);
    }
  }
  // An item is one line: the time shown is for all four, the item rate for single lines.
  state.SetItemsProcessed(int64_t(state.iterations()) * named.count);
}
BENCHMARK(BM_ExpandFourLines);

void BM_GetInt(benchmark::State& state) {
  const CParamSet set = ParseCommandText(kLine);
  for (auto _ : state) benchmark::DoNotOptimize(set.GetInt(u"quality", 0));
}
BENCHMARK(BM_GetInt);

// A request naming a file that is already stored: one stat and one look-up under the lock.
void BM_LoadNamedCommandStored(benchmark::State& state) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/vt4cmdbenchXXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string folder = tmpl;
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the store looks for it.
  std::ofstream(folder + "/mythumb.vtcmd") << "cmd=thumb&w=<%w%>&h=<%h%>\ncmd=sharpen&amount=1\n";
  {
    CNamedCommandStore store(folder, u"");
    // The first load is untimed and takes the cost of reading and parsing the file; the loop then
    // asks for the same unchanged file.
    store.LoadNamedCommand(u"mythumb");
    for (auto _ : state) benchmark::DoNotOptimize(store.LoadNamedCommand(u"mythumb"));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadNamedCommandStored);

}  // namespace
