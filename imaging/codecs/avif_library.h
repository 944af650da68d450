// libavif, loaded on the first AVIF picture instead of at start-up: linked directly, it and the
// AV1 encoders, decoders and support libraries it brings (two dozen files) are mapped and
// relocated at every start of every process built on the codecs, about 5 ms of a 60 ms vtimg
// thumbnail that never meets an AVIF file.
#pragma once
#include <avif/avif.h>

namespace vt4::imaging {

// The libavif entry points the AVIF codec calls.
struct AvifLibrary {
  decltype(&avifDecoderCreate) DecoderCreate;
  decltype(&avifDecoderDestroy) DecoderDestroy;
  decltype(&avifDecoderSetIOMemory) DecoderSetIOMemory;
  decltype(&avifDecoderParse) DecoderParse;
  decltype(&avifDecoderNextImage) DecoderNextImage;
  decltype(&avifRGBImageSetDefaults) RGBImageSetDefaults;
  decltype(&avifImageYUVToRGB) ImageYUVToRGB;
  decltype(&avifImageRGBToYUV) ImageRGBToYUV;
  decltype(&avifImageCreate) ImageCreate;
  decltype(&avifImageDestroy) ImageDestroy;
  decltype(&avifEncoderCreate) EncoderCreate;
  decltype(&avifEncoderWrite) EncoderWrite;
  decltype(&avifEncoderDestroy) EncoderDestroy;
  decltype(&avifRWDataFree) RWDataFree;
  decltype(&avifCodecName) CodecName;
};

// Loaded once per process, on the first call (thread-safe); null when the library is missing,
// lacks an entry point or is another version than the headers we were built with.
const AvifLibrary* Avif();

}  // namespace vt4::imaging
