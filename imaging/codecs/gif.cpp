// GIF through giflib: the first image only, drawn onto the logical screen (the rest of the
// screen stays transparent), with the transparent index of its graphic control extension.
// Allocations: the screen bitmap and one frame row, both within the pixel bound; giflib's own
// are fixed (code tables, a colour map of at most 256 entries, 255-byte extension blocks).
#include <cstring>

#include <gif_lib.h>

#include "imaging/codecs/codec.h"

namespace vt4::imaging {
namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadBytes(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<Reader*>(gif->UserData);
  const size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err;
    DGifCloseFile(g, &err);
  }
};

}  // namespace

ImageStatus DecodeGif(const uint8_t* data, size_t size, const DecodeRequest& request,
                      DecodedImage* out) {
  const ImageStatus bad = ImageStatus::UnknownImageFormat;
  Reader reader{data, size, 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadBytes, &err));
  if (!gif) return err == D_GIF_ERR_NOT_ENOUGH_MEM ? ImageStatus::OutOfMemory : bad;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return bad;
    if (type == TERMINATE_RECORD_TYPE) return bad;  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return bad;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return bad;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return bad;
    break;
  }
  const GifImageDesc& desc = gif->Image;
  int64_t sw = gif->SWidth, sh = gif->SHeight;
  if (sw <= 0 || sh <= 0) {
    sw = desc.Left + desc.Width;
    sh = desc.Top + desc.Height;
  }
  out->info = {Format::Gif, static_cast<int>(sw), static_cast<int>(sh)};
  ImageStatus s = CheckSize(sw, sh, request);
  if (s != ImageStatus::Ok) return s;
  if (desc.Width <= 0 || desc.Height <= 0) return bad;
  // Every pixel of the frame is decoded, also those off the screen: a huge frame on a tiny
  // screen would cost unbounded time, so the frame is held to the same bound.
  s = CheckSize(desc.Width, desc.Height, request);
  if (s != ImageStatus::Ok) return s;
  // A file may carry no colour table at all (the format allows it); the index is then read
  // as a grey level, as Pillow does, rather than refusing the picture.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  uint32_t palette[256];
  for (int i = 0; i < 256; ++i) {
    if (!map) {
      palette[i] = imaging::Argb(255, i, i, i);
    } else if (i < map->ColorCount) {
      const GifColorType& c = map->Colors[i];
      palette[i] = imaging::Argb(255, c.Red, c.Green, c.Blue);
    } else {
      palette[i] = 0xFF000000u;
    }
  }
  if (transparent >= 0 && transparent < 256) palette[transparent] = 0;
  auto bmp = CBitmap::Create(static_cast<int>(sw), static_cast<int>(sh));
  if (!bmp) return ImageStatus::OutOfMemory;
  std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
  // Interlaced images store rows in four passes.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
    for (int row = start; row < desc.Height; row += step) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return bad;
      const int64_t y = int64_t{desc.Top} + row;
      if (y < 0 || y >= sh) continue;
      imaging::Pixel* dst = bmp->Row(static_cast<int>(y));
      for (int x = 0; x < desc.Width; ++x) {
        const int64_t dx = int64_t{desc.Left} + x;
        if (dx >= 0 && dx < sw) dst[dx] = palette[line[x]];
      }
    }
  }
  out->bitmap = std::move(bmp);
  return ImageStatus::Ok;
}

}  // namespace vt4::imaging
