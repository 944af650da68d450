// Pictures and frame definitions of our own making, drawn with Cairo: the demo home's sample
// frames and logo, and the small fixtures the tests build in their private folders.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vt4::test {

// Writes a w x h PNG whose pixel (x, y) is pixel(x, y) as non-premultiplied 0xAARRGGBB.
bool WritePng(const std::string& path, int w, int h,
              const std::function<uint32_t(int x, int y)>& pixel);
bool WriteText(const std::string& path, const std::string& text);

// The demo frames: "classic" (one picture cut into eight pieces, beaded edges tiled) and
// "snapshot" (a card with separate landscape and portrait pictures).
bool WriteSampleFrames(const std::string& frame_folder);
// The demo logo "logo.png": a translucent badge for merge.
bool WriteSampleLogo(const std::string& images_folder);

}  // namespace vt4::test
