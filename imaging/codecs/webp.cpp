// WebP through libwebp. The container is read with the demuxer, which only indexes chunks (an
// animation of many frames costs a small record per frame, bounded by the file's size); the
// first frame is decoded straight into the working bitmap, so a lossy picture needs no second
// full-size buffer.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "imaging/codecs/codec.h"
#include "imaging/raster/raster.h"
#include "platform/byte_stream.h"

namespace vt4::imaging {
namespace {

// Owns a demuxer over bytes that outlive it.
class CDemux {
 public:
  CDemux(const uint8_t* data, size_t size) {
    WebPData d{data, size};
    demux_ = WebPDemux(&d);
  }
  ~CDemux() { WebPDemuxDelete(demux_); }
  CDemux(const CDemux&) = delete;
  CDemux& operator=(const CDemux&) = delete;
  WebPDemuxer* Get() const { return demux_; }

 private:
  WebPDemuxer* demux_ = nullptr;
};

void KeepExif(const CDemux& demux, int64_t max_bytes, DecodedImage* out) {
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(demux.Get(), "EXIF", 1, &chunk)) return;
  const uint8_t* p = chunk.chunk.bytes;
  size_t n = chunk.chunk.size;
  // Some writers keep the JPEG APP1 prefix in the chunk; the block we hold always has it.
  static const uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (n >= 6 && std::memcmp(p, kHeader, 6) == 0) {
    p += 6;
    n -= 6;
  }
  if (static_cast<int64_t>(n) <= max_bytes) {
    out->exif.assign(kHeader, kHeader + 6);
    out->exif.insert(out->exif.end(), p, p + n);
  }
  WebPDemuxReleaseChunkIterator(&chunk);
}

// Decodes one opaque frame that covers the whole canvas at the size of |bitmap|, through
// libwebp's scaler (an area average, as the DCT scaling of JPEG). Frames with alpha stay out of
// the shortcut: how colour under transparency averages would be the scaler's, not our
// resamplers'.
bool DecodeScaled(const uint8_t* data, size_t size, CBitmap* bitmap) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.options.use_scaling = 1;
  config.options.scaled_width = bitmap->Width();
  config.options.scaled_height = bitmap->Height();
  config.output.colorspace = MODE_BGRA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(bitmap->Data());
  config.output.u.RGBA.stride = static_cast<int>(bitmap->Stride());
  config.output.u.RGBA.size = static_cast<size_t>(bitmap->Stride()) * size_t(bitmap->Height());
  const bool ok = WebPDecode(data, size, &config) == VP8_STATUS_OK;
  WebPFreeDecBuffer(&config.output);  // external memory: frees nothing of ours
  return ok;
}

}  // namespace

ImageStatus ReadWebpInfo(const uint8_t* data, size_t size, SourceInfo* info) {
  CDemux demux(data, size);
  if (!demux.Get()) return ImageStatus::UnknownImageFormat;
  info->format = Format::Webp;
  info->width = static_cast<int>(WebPDemuxGetI(demux.Get(), WEBP_FF_CANVAS_WIDTH));
  info->height = static_cast<int>(WebPDemuxGetI(demux.Get(), WEBP_FF_CANVAS_HEIGHT));
  return ImageStatus::Ok;
}

ImageStatus DecodeWebp(const uint8_t* data, size_t size, const DecodeRequest& request,
                       DecodedImage* out) {
  CDemux demux(data, size);
  if (!demux.Get()) return ImageStatus::UnknownImageFormat;
  const int w = static_cast<int>(WebPDemuxGetI(demux.Get(), WEBP_FF_CANVAS_WIDTH));
  const int h = static_cast<int>(WebPDemuxGetI(demux.Get(), WEBP_FF_CANVAS_HEIGHT));
  out->info = {Format::Webp, w, h};
  if (ImageStatus s = CheckSize(w, h, request); s != ImageStatus::Ok) return s;

  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.Get(), 1, &frame)) return ImageStatus::UnknownImageFormat;
  ImageStatus status = ImageStatus::UnknownImageFormat;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) == VP8_STATUS_OK &&
      features.width == frame.width && features.height == frame.height &&
      frame.x_offset + frame.width <= w && frame.y_offset + frame.height <= h) {
    // Lossless frames are decoded whole into libwebp's own buffer before they are copied out.
    const uint64_t frame_pixels = uint64_t(frame.width) * uint64_t(frame.height);
    const uint64_t beside = features.format == 2 ? frame_pixels * 4 + uint64_t(frame.width) * 64
                                                 : uint64_t(frame.width) * 64;
    // A size hint reduces the opaque picture that fills the canvas; the scaler's rows are
    // small beside the frame's own buffers counted above.
    const bool covers =
        frame.x_offset == 0 && frame.y_offset == 0 && frame.width == w && frame.height == h;
    const bool whole = covers && !features.has_alpha;
    const int d = whole ? WebpScaleDenominator(w, h, request.min_width, request.min_height) : 1;
    const int ow = w / d, oh = h / d;
    if (!FitsBudget(request, uint64_t(ow) * uint64_t(oh), beside)) {
      status = ImageStatus::OutOfMemory;
    } else if (d > 1) {
      if (!(out->bitmap = CBitmap::CreateUncleared(ow, oh)))
        status = ImageStatus::OutOfMemory;
      else if (DecodeScaled(frame.fragment.bytes, frame.fragment.size, out->bitmap.get()))
        status = ImageStatus::Ok;
    } else if (!(out->bitmap = covers ? CBitmap::CreateUncleared(w, h) : CBitmap::Create(w, h))) {
      // A frame that covers the canvas writes every pixel; a smaller one lies on transparency.
      status = ImageStatus::OutOfMemory;
    } else {
      // The first frame on the transparent canvas: blending onto nothing is the frame itself.
      CBitmap& bmp = *out->bitmap;
      uint8_t* at =
          reinterpret_cast<uint8_t*>(bmp.Row(frame.y_offset)) + size_t(frame.x_offset) * 4;
      const size_t stride = static_cast<size_t>(bmp.Stride());
      const size_t span = stride * size_t(frame.height - 1) + size_t(frame.width) * 4;
      if (WebPDecodeBGRAInto(frame.fragment.bytes, frame.fragment.size, at, span,
                             static_cast<int>(stride)))
        status = ImageStatus::Ok;
    }
  }
  WebPDemuxReleaseIterator(&frame);
  if (status != ImageStatus::Ok) out->bitmap.reset();  // uncleared pixels never leave
  if (status == ImageStatus::Ok) {
    KeepExif(demux, request.max_metadata_bytes, out);
    WebPChunkIterator icc;
    if (request.to_srgb && WebPDemuxGetChunk(demux.Get(), "ICCP", 1, &icc)) {
      if (static_cast<int64_t>(icc.chunk.size) <= request.max_metadata_bytes)
        out->icc.assign(icc.chunk.bytes, icc.chunk.bytes + icc.chunk.size);
      WebPDemuxReleaseChunkIterator(&icc);
    }
  }
  return status;
}

namespace {
int Writer(const uint8_t* data, size_t size, const WebPPicture* picture) {
  return static_cast<platform::CByteStream*>(picture->custom_ptr)->Write(data, size) ? 1 : 0;
}

// The opaque bitmap as packed 3-byte BGR rows: libwebp converts 3-byte pixels to YUV with its
// vector code and 4-byte ones one pixel at a time, the same values either way.
std::unique_ptr<uint8_t[]> PackedBgr(const CBitmap& bitmap) {
  const size_t w = size_t(bitmap.Width()), h = size_t(bitmap.Height());
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[w * h * 3]);
  if (!out) return nullptr;
  uint8_t* o = out.get();
  for (size_t y = 0; y < h; ++y) {
    const uint32_t* p = bitmap.Row(int(y));
    size_t x = 0;
    for (; x + 4 <= w; x += 4, p += 4, o += 12) {
      const uint32_t q[3] = {(p[0] & 0xFFFFFFu) | (p[1] << 24),
                             ((p[1] >> 8) & 0xFFFFu) | (p[2] << 16),
                             ((p[2] >> 16) & 0xFFu) | (p[3] << 8)};
      std::memcpy(o, q, 12);
    }
    for (; x < w; ++x, ++p, o += 3) std::memcpy(o, p, 3);
  }
  return out;
}
}  // namespace

ImageStatus EncodeWebp(const CBitmap& bitmap, const WebpOptions& options,
                       platform::CByteStream* out) {
  if (bitmap.Width() > WEBP_MAX_DIMENSION || bitmap.Height() > WEBP_MAX_DIMENSION)
    return ImageStatus::InvalidParameter;
  WebPConfig config;
  if (!WebPConfigInit(&config)) return ImageStatus::GenericError;
  config.quality = static_cast<float>(std::clamp(options.quality, 0, 100));
  config.thread_level = options.threads ? 1 : 0;
  if (options.lossless) {
    config.lossless = 1;
    config.exact = 1;       // lossless means every pixel, also the colour under alpha 0
    config.quality = 75.f;  // effort, not fidelity, in lossless mode: libwebp's default
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return ImageStatus::GenericError;
  picture.use_argb = options.lossless ? 1 : 0;
  picture.width = bitmap.Width();
  picture.height = bitmap.Height();
  // Without alpha in the input libwebp writes no alpha plane.
  const bool opaque = imaging::IsOpaque(bitmap);
  const auto* bytes = reinterpret_cast<const uint8_t*>(bitmap.Data());
  const int stride = static_cast<int>(bitmap.Stride());
  int ok = 0;
  if (opaque && !options.lossless) {
    if (auto packed = PackedBgr(bitmap))
      ok = WebPPictureImportBGR(&picture, packed.get(), bitmap.Width() * 3);
  } else {
    ok = opaque ? WebPPictureImportBGRX(&picture, bytes, stride)
                : WebPPictureImportBGRA(&picture, bytes, stride);
  }
  if (!ok) {
    WebPPictureFree(&picture);
    return ImageStatus::OutOfMemory;
  }
  picture.writer = Writer;
  picture.custom_ptr = out;
  const int encoded = WebPEncode(&config, &picture);
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  if (encoded) return ImageStatus::Ok;
  return error == VP8_ENC_ERROR_OUT_OF_MEMORY ? ImageStatus::OutOfMemory
                                              : ImageStatus::GenericError;
}

}  // namespace vt4::imaging
