// An arbitrary ini file through the private-profile reader.
#include <cstdint>
#include <string>

#include "platform/ini_file.h"

// Parses the input straight from memory, then makes one string and two integer lookups with
// defaults; the results are dropped, so no value is checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt4::platform::CIniFile ini;
  ini.LoadText(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)ini.GetString(u"Server", u"AccessPermit", u"127.0.0.1;", 4095);
  (void)ini.GetInt(u"Server", u"Port", 19985);
  (void)ini.GetInt(u"ImageProcessing", u"MaxResizeWidth", 2048);
  return 0;
}
