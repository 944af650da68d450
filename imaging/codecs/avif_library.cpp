/*
 * Binds libavif at run time by pairing symbol names with the function pointers they fill. Load
 * opens the library by its soname and then compares the version it reports with the headers, since
 * callers use the headers' structure layouts. Avif() passes that result on through CLoadedOnce.
 */
#include "imaging/codecs/avif_library.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/shared_library.h"

namespace vt4::imaging {
namespace {

// The file that the loader would have taken for the version of the headers.
#if AVIF_VERSION_MAJOR == 0 && AVIF_VERSION_MINOR == 11
constexpr char kSoname[] = "libavif.so.15";
#else
#error "name the shared object (soname) of this libavif version here"
#endif

// The pointers in |lib| may already be filled when the version check fails, so only a true result
// makes the table usable.
bool Load(AvifLibrary* lib, std::string* error) {
  const char* (*version)() = nullptr;
  const platform::CEntryPoint entries[] = {
      {"avifVersion", &version},
      {"avifDecoderCreate", &lib->DecoderCreate},
      {"avifDecoderDestroy", &lib->DecoderDestroy},
      {"avifDecoderSetIOMemory", &lib->DecoderSetIOMemory},
      {"avifDecoderParse", &lib->DecoderParse},
      {"avifDecoderNextImage", &lib->DecoderNextImage},
      {"avifRGBImageSetDefaults", &lib->RGBImageSetDefaults},
      {"avifImageYUVToRGB", &lib->ImageYUVToRGB},
      {"avifImageRGBToYUV", &lib->ImageRGBToYUV},
      {"avifImageCreate", &lib->ImageCreate},
      {"avifImageDestroy", &lib->ImageDestroy},
      {"avifEncoderCreate", &lib->EncoderCreate},
      {"avifEncoderWrite", &lib->EncoderWrite},
      {"avifEncoderDestroy", &lib->EncoderDestroy},
      {"avifRWDataFree", &lib->RWDataFree},
      {"avifCodecName", &lib->CodecName},
  };
  if (!platform::OpenLibrary(kSoname, entries, error)) return false;
  // The structures are the headers' own, so the library must be their version.
  char expected[32];
  // The trailing dot ends the minor number: "0.11." accepts 0.11.1 but refuses 0.110.0, and the
  // patch number is left free.
  std::snprintf(expected, sizeof expected, "%d.%d.", AVIF_VERSION_MAJOR, AVIF_VERSION_MINOR);
  if (std::strncmp(version(), expected, std::strlen(expected)) != 0) {
    *error = std::string(kSoname) + " is version " + version() + ", not " + expected + "x";
    return false;
  }
  return true;
}

}  // namespace

const AvifLibrary* Avif() { return platform::CLoadedOnce<AvifLibrary, Load>::Get(); }

}  // namespace vt4::imaging
