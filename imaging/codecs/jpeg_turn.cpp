// Lossless turns through TurboJPEG's transform. Its handles are made per call: a transform
// is rare next to the work it saves, and no handle is then shared between threads.
#include "imaging/codecs/jpeg_turn.h"

#include <turbojpeg.h>

#include <cstring>

#include "platform/byte_stream.h"

namespace vt4::imaging {
namespace {

class CTransformer {
 public:
  CTransformer() : handle_(tjInitTransform()) {}
  ~CTransformer() {
    if (handle_) tjDestroy(handle_);
  }
  CTransformer(const CTransformer&) = delete;
  CTransformer& operator=(const CTransformer&) = delete;
  tjhandle Get() const { return handle_; }

 private:
  tjhandle handle_;
};

// What the library holds while it moves the picture: every block's 64 coefficients of 2 bytes
// (the chroma planes smaller by the subsampling), and the output as it grows by doubling.
uint64_t TransformBytes(int w, int h, int subsamp, size_t source_size) {
  const uint64_t mw = tjMCUWidth[subsamp], mh = tjMCUHeight[subsamp];
  const uint64_t luma = (uint64_t(w) + mw) * (uint64_t(h) + mh);
  const uint64_t chroma = subsamp == TJSAMP_GRAY ? 0 : 2 * luma * 64 / (mw * mh);
  return (luma + chroma) * 2 + uint64_t{4} * source_size;
}

}  // namespace

ImageStatus TurnJpeg(const uint8_t* data, size_t size, const JpegTurnRequest& request,
                     TurnedJpeg* out) {
  *out = TurnedJpeg{};
  JpegHeader header;
  if (ImageStatus s = ReadJpegHeader(data, size, request.max_metadata_bytes, &header);
      s != ImageStatus::Ok)
    return s;
  DecodeRequest bounds;
  bounds.max_pixels = request.max_pixels;
  bounds.max_metadata_bytes = request.max_metadata_bytes;
  if (ImageStatus s = CheckSize(header.width, header.height, bounds); s != ImageStatus::Ok)
    return s;
  // The normal load converts these colours; the coefficients cannot be.
  if (header.cmyk || (request.to_srgb && header.icc)) return ImageStatus::NotImplemented;

  Turn turn = request.turn;
  out->exif = std::move(header.exif);
  out->upright_width = header.width;
  out->upright_height = header.height;
  if (request.auto_orient) {
    const Turn upright = UprightTurn(ExifOrientation(out->exif));
    if (TurnSwapsSides(upright)) std::swap(out->upright_width, out->upright_height);
    turn = Then(upright, turn);
    ResetExifOrientation(&out->exif);
  }

  CTransformer tj;
  if (!tj.Get()) return ImageStatus::OutOfMemory;
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  if (tjDecompressHeader3(tj.Get(), data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) != 0 ||
      subsamp < 0 || subsamp >= TJ_NUMSAMP)
    return ImageStatus::NotImplemented;
  if (!FitsBudget(bounds, 0, TransformBytes(w, h, subsamp, size))) return ImageStatus::OutOfMemory;

  tjtransform xform;
  std::memset(&xform, 0, sizeof xform);
  xform.op = static_cast<int>(turn);
  // Perfect: partial edge blocks cannot move, and trimming them would change the size. The
  // metadata goes as in the normal path: only EXIF, written back at save with keep-metadata.
  xform.options = TJXOPT_PERFECT | TJXOPT_COPYNONE;
  unsigned char* dst = nullptr;
  unsigned long dst_size = 0;
  const int r = tjTransform(tj.Get(), data, static_cast<unsigned long>(size), 1, &dst, &dst_size,
                            &xform, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
  ImageStatus status = ImageStatus::NotImplemented;
  if (r == 0 && dst && dst_size > 0) {
    out->bytes.assign(dst, dst + dst_size);
    const bool swap = TurnSwapsSides(turn);
    out->width = swap ? h : w;
    out->height = swap ? w : h;
    status = ImageStatus::Ok;
  }
  tjFree(dst);
  return status;
}

ImageStatus WriteTurnedJpeg(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& exif,
                            platform::CByteStream* out) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return ImageStatus::WrongState;
  // A marker holds at most 65533 bytes of data; a larger block cannot be carried over.
  if (exif.empty() || exif.size() > 65533)
    return out->Write(bytes.data(), bytes.size()) ? ImageStatus::Ok : ImageStatus::OutOfMemory;
  size_t at = 2;
  if (bytes[2] == 0xFF && bytes[3] == 0xE0 && bytes.size() >= 6) {
    const size_t jfif = (size_t{bytes[4]} << 8) | bytes[5];
    if (2 + 2 + jfif <= bytes.size()) at = 2 + 2 + jfif;
  }
  const size_t length = exif.size() + 2;
  const uint8_t marker[4] = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length & 0xFF)};
  const bool ok = out->Write(bytes.data(), at) && out->Write(marker, 4) &&
                  out->Write(exif.data(), exif.size()) &&
                  out->Write(bytes.data() + at, bytes.size() - at);
  return ok ? ImageStatus::Ok : ImageStatus::OutOfMemory;
}

}  // namespace vt4::imaging
