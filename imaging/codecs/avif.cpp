// AVIF through libavif. Decoding is pinned to dav1d (the fastest AV1 decoder Debian ships, and
// the one fuzzed hardest upstream); encoding to libaom, the only still-image encoder libavif
// links here that honours the whole quantizer range and alpha (rav1e is several times slower
// at the same speed setting). libavif checks the declared size against our pixel bound while
// it parses, before the AV1 decoder allocates anything.
#include <algorithm>
#include <cstring>

#include "imaging/codecs/avif_library.h"
#include "imaging/codecs/codec.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"

namespace vt4::imaging {
namespace {

class CDecoder {
 public:
  CDecoder() : d_(Avif() ? Avif()->DecoderCreate() : nullptr) {}
  ~CDecoder() {
    if (d_) Avif()->DecoderDestroy(d_);
  }
  CDecoder(const CDecoder&) = delete;
  CDecoder& operator=(const CDecoder&) = delete;
  avifDecoder* Get() const { return d_; }

 private:
  avifDecoder* d_;
};

// Parses the container: the primary image's size is then known, no pixel decoded yet.
ImageStatus Parse(const CDecoder& decoder, const uint8_t* data, size_t size, int64_t max_pixels) {
  const AvifLibrary* avif = Avif();
  if (!avif) return ImageStatus::UnknownImageFormat;
  avifDecoder* d = decoder.Get();
  if (!d) return ImageStatus::OutOfMemory;
  d->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
  d->maxThreads = 1;  // a request runs on one worker thread
  d->ignoreXMP = AVIF_TRUE;
  d->strictFlags = AVIF_STRICT_DISABLED;  // accept the common writers' small slips
  d->imageCountLimit = 1;                 // only the first image of a sequence is used
  // libavif refuses a larger declared size itself; the bound is clamped to its own type.
  if (max_pixels > 0)
    d->imageSizeLimit = static_cast<uint32_t>(std::min<int64_t>(max_pixels, 0xFFFFFFFF));
  if (avif->DecoderSetIOMemory(d, data, size) != AVIF_RESULT_OK)
    return ImageStatus::UnknownImageFormat;
  switch (avif->DecoderParse(d)) {
    case AVIF_RESULT_OK:
      return ImageStatus::Ok;
    case AVIF_RESULT_OUT_OF_MEMORY:
      return ImageStatus::OutOfMemory;
    default:
      // An over-large declared size fails the parse too; the header is read again below to
      // tell it from a broken file.
      return ImageStatus::UnknownImageFormat;
  }
}

// The TIFF data inside an AVIF Exif item, which may start with a 4-byte offset to it.
void KeepExif(const avifRWData& exif, int64_t max_bytes, DecodedImage* out) {
  const uint8_t* p = exif.data;
  size_t n = exif.size;
  if (!p || n < 8 || static_cast<int64_t>(n) > max_bytes) return;
  for (size_t skip = 0; skip <= 10 && skip + 4 <= n; ++skip) {
    if (std::memcmp(p + skip, "II*\0", 4) == 0 || std::memcmp(p + skip, "MM\0*", 4) == 0) {
      static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
      out->exif.assign(kHeader, kHeader + 6);
      out->exif.insert(out->exif.end(), p + skip, p + n);
      return;
    }
  }
}

// The primary item's declared size from its "ispe" property, read without libavif's bound so
// that an over-large picture is told apart from an undecodable one.
bool DeclaredSize(const uint8_t* d, size_t n, uint32_t* w, uint32_t* h) {
  for (size_t at = 0; at + 20 <= n; ++at) {
    if (std::memcmp(d + at, "ispe", 4) != 0) continue;
    const uint8_t* p = d + at + 8;  // after the type, the version and flags
    *w = (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    *h = (uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    return true;
  }
  return false;
}

ImageStatus ParseOrBound(const CDecoder& decoder, const uint8_t* data, size_t size,
                         const DecodeRequest& request, DecodedImage* out) {
  ImageStatus s = Parse(decoder, data, size, request.max_pixels);
  if (s == ImageStatus::UnknownImageFormat) {
    uint32_t w = 0, h = 0;
    if (DeclaredSize(data, size, &w, &h) && CheckSize(w, h, request) == ImageStatus::OutOfMemory) {
      out->info = {Format::Avif, static_cast<int>(std::min<uint32_t>(w, 0x7FFFFFFF)),
                   static_cast<int>(std::min<uint32_t>(h, 0x7FFFFFFF))};
      return ImageStatus::OutOfMemory;
    }
  }
  return s;
}

}  // namespace

ImageStatus ReadAvifInfo(const uint8_t* data, size_t size, SourceInfo* info) {
  CDecoder decoder;
  DecodeRequest unbounded;
  unbounded.max_pixels = 0;
  DecodedImage tmp;
  ImageStatus s = ParseOrBound(decoder, data, size, unbounded, &tmp);
  if (s != ImageStatus::Ok) return s;
  info->format = Format::Avif;
  info->width = static_cast<int>(decoder.Get()->image->width);
  info->height = static_cast<int>(decoder.Get()->image->height);
  return ImageStatus::Ok;
}

ImageStatus DecodeAvif(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out) {
  CDecoder decoder;
  if (ImageStatus s = ParseOrBound(decoder, data, size, request, out); s != ImageStatus::Ok)
    return s;
  const AvifLibrary* avif = Avif();  // there, since the parse succeeded
  avifDecoder* d = decoder.Get();
  const uint32_t w = d->image->width, h = d->image->height;
  out->info = {Format::Avif, static_cast<int>(w), static_cast<int>(h)};
  if (ImageStatus s = CheckSize(w, h, request); s != ImageStatus::Ok) return s;
  // Beside our bitmap: the decoded planes, which libavif hands over from the AV1 decoder
  // without a copy (luma, subsampled chroma, alpha), in halves of a sample per pixel.
  const uint64_t pixels = uint64_t(w) * h;
  const uint64_t sample = d->image->depth > 8 ? 2 : 1;
  uint64_t halves = 2;  // luma
  switch (d->image->yuvFormat) {
    case AVIF_PIXEL_FORMAT_YUV444:
      halves += 4;
      break;
    case AVIF_PIXEL_FORMAT_YUV422:
      halves += 2;
      break;
    case AVIF_PIXEL_FORMAT_YUV420:
      halves += 1;
      break;
    default:
      break;
  }
  if (d->alphaPresent) halves += 2;
  if (!FitsBudget(request, pixels, pixels * sample * halves / 2 + (uint64_t{1} << 20)))
    return ImageStatus::OutOfMemory;
  switch (avif->DecoderNextImage(d)) {
    case AVIF_RESULT_OK:
      break;
    case AVIF_RESULT_OUT_OF_MEMORY:
      return ImageStatus::OutOfMemory;
    default:
      return ImageStatus::UnknownImageFormat;
  }
  // The coded frame must be the size the container declared.
  if (d->image->width != w || d->image->height != h || !d->image->yuvPlanes[AVIF_CHAN_Y])
    return ImageStatus::UnknownImageFormat;
  // Every pixel is written by the conversion below, or the bitmap is dropped.
  out->bitmap = CBitmap::CreateUncleared(static_cast<int>(w), static_cast<int>(h));
  if (!out->bitmap) return ImageStatus::OutOfMemory;
  avifRGBImage rgb;
  avif->RGBImageSetDefaults(&rgb, d->image);
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  rgb.depth = 8;
  rgb.alphaPremultiplied = AVIF_FALSE;
  rgb.pixels = reinterpret_cast<uint8_t*>(out->bitmap->Data());
  rgb.rowBytes = static_cast<uint32_t>(out->bitmap->Stride());
  if (avif->ImageYUVToRGB(d->image, &rgb) != AVIF_RESULT_OK) {
    out->bitmap.reset();
    return ImageStatus::UnknownImageFormat;
  }
  KeepExif(d->image->exif, request.max_metadata_bytes, out);
  const avifRWData& icc = d->image->icc;
  if (request.to_srgb && icc.data && icc.size &&
      static_cast<int64_t>(icc.size) <= request.max_metadata_bytes)
    out->icc.assign(icc.data, icc.data + icc.size);
  return ImageStatus::Ok;
}

ImageStatus EncodeAvif(const CBitmap& bitmap, const AvifOptions& options,
                       platform::CByteStream* out) {
  const uint64_t pixels = uint64_t(bitmap.Width()) * uint64_t(bitmap.Height());
  if (options.max_pixels > 0 && pixels > static_cast<uint64_t>(options.max_pixels))
    return ImageStatus::InvalidParameter;
  if (bitmap.Width() > 65536 || bitmap.Height() > 65536) return ImageStatus::InvalidParameter;
  const AvifLibrary* avif = Avif();
  if (!avif) return ImageStatus::GenericError;
  avifImage* image =
      avif->ImageCreate(bitmap.Width(), bitmap.Height(), 8, AVIF_PIXEL_FORMAT_YUV420);
  if (!image) return ImageStatus::OutOfMemory;
  // Our pixels are sRGB. Named in the file, these also let libavif convert through libyuv: left
  // unspecified, the matrix takes its generic per-pixel path, several times slower.
  image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  image->yuvRange = AVIF_RANGE_FULL;
  avifRGBImage rgb;
  avif->RGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  rgb.depth = 8;
  rgb.ignoreAlpha =
      imaging::IsOpaque(bitmap) ? AVIF_TRUE : AVIF_FALSE;  // no alpha plane for opaque input
  rgb.pixels = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(bitmap.Data()));
  rgb.rowBytes = static_cast<uint32_t>(bitmap.Stride());
  ImageStatus status = ImageStatus::Ok;
  if (avif->ImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK) status = ImageStatus::OutOfMemory;
  avifEncoder* encoder = status == ImageStatus::Ok ? avif->EncoderCreate() : nullptr;
  if (status == ImageStatus::Ok && !encoder) status = ImageStatus::OutOfMemory;
  if (encoder) {
    // libavif's own quality scale (from 1.0 on) maps 0..100 onto the quantizer the same way.
    const int q = std::clamp(options.quality, 0, 100);
    const int quantizer = ((100 - q) * 63 + 50) / 100;
    encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
    encoder->minQuantizer = encoder->maxQuantizer = quantizer;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;
    encoder->speed = std::clamp(options.speed, AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST);
    encoder->maxThreads = std::max(1, options.threads);
    avifRWData output = AVIF_DATA_EMPTY;
    const avifResult r = avif->EncoderWrite(encoder, image, &output);
    if (r == AVIF_RESULT_OK) {
      if (!out->Write(output.data, output.size)) status = ImageStatus::OutOfMemory;
    } else {
      status =
          r == AVIF_RESULT_OUT_OF_MEMORY ? ImageStatus::OutOfMemory : ImageStatus::GenericError;
    }
    avif->RWDataFree(&output);
    avif->EncoderDestroy(encoder);
  }
  avif->ImageDestroy(image);
  return status;
}

std::string AvifCodecNames() {
  const AvifLibrary* avif = Avif();
  if (!avif) return "none/none";
  const char* enc = avif->CodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE);
  const char* dec = avif->CodecName(AVIF_CODEC_CHOICE_DAV1D, AVIF_CODEC_FLAG_CAN_DECODE);
  return std::string(enc ? enc : "none") + "/" + (dec ? dec : "none");
}

}  // namespace vt4::imaging
