#include "imaging/codecs/avif_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace vt4::imaging {
namespace {

// The file that the loader would have taken for the version of the headers.
#if AVIF_VERSION_MAJOR == 0 && AVIF_VERSION_MINOR == 11
constexpr char kSoname[] = "libavif.so.15";
#else
#error "name the shared object (soname) of this libavif version here"
#endif

template <typename F>
bool Bind(void* handle, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(dlsym(handle, name));
  return *slot != nullptr;
}

bool Load(AvifLibrary* lib) {
  void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  // The structures are the headers' own, so the library must be their version.
  auto version = reinterpret_cast<decltype(&avifVersion)>(dlsym(h, "avifVersion"));
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.", AVIF_VERSION_MAJOR, AVIF_VERSION_MINOR);
  bool ok = version && std::strncmp(version(), expected, std::strlen(expected)) == 0;
  ok = ok && Bind(h, "avifDecoderCreate", &lib->DecoderCreate) &&
       Bind(h, "avifDecoderDestroy", &lib->DecoderDestroy) &&
       Bind(h, "avifDecoderSetIOMemory", &lib->DecoderSetIOMemory) &&
       Bind(h, "avifDecoderParse", &lib->DecoderParse) &&
       Bind(h, "avifDecoderNextImage", &lib->DecoderNextImage) &&
       Bind(h, "avifRGBImageSetDefaults", &lib->RGBImageSetDefaults) &&
       Bind(h, "avifImageYUVToRGB", &lib->ImageYUVToRGB) &&
       Bind(h, "avifImageRGBToYUV", &lib->ImageRGBToYUV) &&
       Bind(h, "avifImageCreate", &lib->ImageCreate) &&
       Bind(h, "avifImageDestroy", &lib->ImageDestroy) &&
       Bind(h, "avifEncoderCreate", &lib->EncoderCreate) &&
       Bind(h, "avifEncoderWrite", &lib->EncoderWrite) &&
       Bind(h, "avifEncoderDestroy", &lib->EncoderDestroy) &&
       Bind(h, "avifRWDataFree", &lib->RWDataFree) && Bind(h, "avifCodecName", &lib->CodecName);
  // A loaded library stays for the life of the process: its codecs keep global state.
  if (!ok) dlclose(h);
  return ok;
}

}  // namespace

const AvifLibrary* Avif() {
  static AvifLibrary lib;
  static const bool loaded = Load(&lib);
  return loaded ? &lib : nullptr;
}

}  // namespace vt4::imaging
