// One web page captured as the request's picture, through the worker's capture process.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vt4::imaging {
class CBaseImage;
}  // namespace vt4::imaging

namespace vt4::capture {

class CPageSnapSync;

// The capture options of an EXEC request (its Parameter text, command-text syntax), passed
// through to the capture process as they are.
struct CCaptureOptions {
  int32_t rwait = 100;  // milliseconds to wait after the page has loaded
  int32_t minw = 1280;  // viewport width
  int32_t minh = 1024;  // viewport and least picture height
};
CCaptureOptions ReadCaptureOptions(std::u16string_view text);

// Captures |url| into |image| (its Id names the result files). On false |*message| says why;
// EXEC then answers 107 and logs the message. Starts the worker's capture process on first use
// and replaces it after more than RecyclePageSnap answered captures, after a time-out or a
// capture that left no log; the request, bitmap and log files never outlive the call.
bool CapturePage(CPageSnapSync& sync, const std::u16string& uid, std::u16string_view url,
                 std::u16string_view options, imaging::CBaseImage& image, std::u16string* message);

}  // namespace vt4::capture
