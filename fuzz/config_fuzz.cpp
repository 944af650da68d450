// An arbitrary vintor4.ini through the configuration's reader, first load and re-read, then
// every lookup it serves.
#include <cstdint>
#include <string>

#include "config/config.h"

using vt4::config::CServiceConfig;

// Reads one input twice into the same object, so the second pass, with the flag false, meets
// whatever state the first left. Lookup results are dropped; no answer is checked here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CServiceConfig config;
  config.ReadIniText(text, true);
  config.ReadIniText(text, false);
  (void)config.FindDefaultCommand(u"/Photos/Big/a.jpg");
  (void)config.FindDefaultCommand(u"");
  (void)config.FindImpersonation(u"/a;b/c.png");
  (void)config.FindRule(u"mobile", 320);
  (void)config.FindRule(u"", -1);
  (void)config.AvailableCommands();
  (void)config.ImageDefaultTarget();
  for (const char16_t* f : {u"jpg", u"png", u"bmp", u"gif", u"tif", u"xyz"})
    (void)config.ImageTarget(f);
  // Runs from -1 to 5, so a negative index is asked for as well as small valid-looking ones.
  for (int i = -1; i <= 5; ++i) (void)config.ImageTargetAt(i);
  (void)config.IpFilter().Match(0x7F000001u);
  (void)config.IpFilter().Match(0xC0A80001u);
  return 0;
}
