// An arbitrary mdevice.xml: the tag parser over the text (UTF-8 and ANSI readings), then the
// detector loading it as its device table and answering a few agents, one of them cut from
// the input itself.
#include <cstdint>
#include <memory>
#include <string>

#include "devices/mobile_detector.h"
#include "devices/tag_element.h"
#include "devices/tag_parser.h"
#include "fuzz/fuzz_util.h"
#include "platform/text.h"
#include "config/config.h"

using vt4::config::CServiceConfig;
using vt4::devices::CTagElement;
using vt4::devices::CTagParser;
using vt4::devices::DeviceInfo;

namespace {

struct Detector {
  CServiceConfig config;
  std::unique_ptr<vt4::devices::CDeviceTableDetector> detector;
  Detector() {
    if (!config.Load(vt4::fuzz::Folder())) abort();
    detector = std::make_unique<vt4::devices::CDeviceTableDetector>(config);
  }
};

Detector& Shared() {
  static Detector* d = new Detector();  // lives to the end: the config's watcher never runs
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::u16string& text :
       {vt4::platform::FromUtf8(bytes), vt4::platform::FromAnsi(bytes)}) {
    CTagElement root(u"root", CTagElement::kElement, true);
    CTagParser parser(text, &root);
    int32_t rc = parser.Parse();
    if (rc != CTagParser::kParseOk && rc != CTagParser::kParseError) abort();
  }

  Detector& d = Shared();
  if (!vt4::fuzz::WriteFile(d.config.DeviceFilePath(), data, size)) abort();
  if (!d.detector->LoadDevices()) abort();
  std::u16string own = vt4::platform::FromAnsi(bytes.substr(size / 2, 64));
  for (std::u16string_view agent :
       {std::u16string_view(u"Mozilla/5.0 (Linux; Android 14; Pixel 8) phonex px-2"),
        std::u16string_view(u""), std::u16string_view(own)}) {
    DeviceInfo info;
    int32_t detected = d.detector->Detect(agent, &info);
    if (detected != info.detected) abort();
    (void)d.detector->Detect(agent, &info);  // the cached answer
  }
  return 0;
}
