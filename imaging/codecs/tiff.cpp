// TIFF through libtiff: the first directory, read through TIFFReadRGBAImageOriented, which
// delivers premultiplied alpha; errors and warnings go to handlers of this handle only.
#include <cstring>

#include <tiffio.h>

#include "imaging/codecs/codec.h"
#include "imaging/raster/pixel_ops.h"

namespace Vt4Codec {
namespace {

struct Source {
  const uint8_t* data;
  toff_t size;
  toff_t pos;
};

tsize_t Read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t Write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t Seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  toff_t base = whence == SEEK_CUR ? s->pos : (whence == SEEK_END ? s->size : 0);
  if (off > ~toff_t{0} - base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<Source*>(h)->size; }
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

ImageStatus DecodeTiff(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out) {
  const ImageStatus bad = ImageStatus::UnknownImageFormat;
  Source src{data, static_cast<toff_t>(size), 0};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return ImageStatus::OutOfMemory;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 256 * 1024 * 1024);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &src, Read, Write, Seek, Close, Size, nullptr,
                                nullptr, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return bad;
  uint32_t w = 0, h = 0;
  ImageStatus s = ImageStatus::Ok;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
    s = bad;
  } else {
    out->info = {Format::Tiff, static_cast<int>(std::min<uint32_t>(w, 0x7FFFFFFF)),
                 static_cast<int>(std::min<uint32_t>(h, 0x7FFFFFFF))};
    s = CheckSize(w, h, request);
  }
  char message[1024];
  if (s == ImageStatus::Ok && !TIFFRGBAImageOK(tif, message)) s = bad;
  std::unique_ptr<CBitmap> bmp;
  if (s == ImageStatus::Ok) {
    bmp = CBitmap::Create(static_cast<int>(w), static_cast<int>(h));
    if (!bmp) s = ImageStatus::OutOfMemory;
  }
  if (s == ImageStatus::Ok &&
      !TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(bmp->Data()),
                                 ORIENTATION_TOPLEFT, 1))
    s = bad;
  TIFFClose(tif);
  if (s != ImageStatus::Ok) return s;
  // ABGR words (red in the low byte, premultiplied) to straight ARGB.
  Vt4Raster::Pixel* p = bmp->Data();
  for (size_t i = 0, n = bmp->PixelCount(); i < n; ++i) {
    const uint32_t v = p[i];
    p[i] = Vt4Raster::Unpremultiply((v & 0xFF00FF00u) | ((v & 0xFF) << 16) | ((v >> 16) & 0xFF));
  }
  out->bitmap = std::move(bmp);
  return ImageStatus::Ok;
}

}  // namespace Vt4Codec
