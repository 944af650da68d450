// Command text as requests and named-command files carry it: parse, every getter, decoding,
// colours, the tokenizer in both modes, expansion against itself, and named-file loading.
#include <cstdint>
#include <cstdio>
#include <string>

#include "language/expand.h"
#include "language/named_command.h"
#include "language/param_set.h"
#include "language/tokenizer.h"
#include "fuzz/fuzz_util.h"
#include "platform/text.h"

using namespace vt4::language;

using vt4::fuzz::Folder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string text = vt4::platform::FromUtf8(bytes);

  CParamSet p = ParseCommandText(text);
  for (const auto& [name, value] : p.Items()) {
    (void)p.GetString(name);
    (void)p.GetLowerString(name);
    (void)p.GetInt(name, 7);
    (void)p.GetIntAlias(name, u"w", 7);
    (void)p.GetColor(name, 0x12345678);
    (void)p.GetFloat(name, 1.5f);
    (void)p.GetBool(name);
    (void)p.GetText(name, true);
    (void)p.GetText(name, false);
    (void)ParseColor(value);
  }
  (void)PercentDecode(bytes);

  for (bool quote : {false, true}) {
    CTokenizer t(text, u";, &=\n");
    std::u16string token;
    for (int i = 0; i < 4096 && t.Next(&token, 64, quote); ++i) {
    }
  }

  // The same text as a named command file, expanded with its own first line as the request.
  std::string path = Folder() + "/f.vtcmd";
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
    CNamedCommandStore store(Folder(), u"");
    if (const CNamedCommand* named = store.LoadNamedCommand(u"f")) {
      for (int i = 0; i < named->count; ++i) {
        CParamSet out;
        Expand(*named, i, named->count ? named->lines[0] : p, out);
      }
    }
    CParamSet out;
    CNamedCommand self;
    self.count = 1;
    self.lines[0] = p;
    Expand(self, 0, p, out);
  }
  return 0;
}
