// Any bytes as a source image: decoded under a small pixel bound (with and without a size hint),
// then a short pipeline (thumb, crop, rotate) and an encoding, the steps chosen by the input's
// length so that every input runs one fixed, reproducible path. Built once per format, each
// with its own seed corpus; the code is the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "language/param_set.h"
#include "imaging/image.h"
#include "imaging/operation.h"
#include "imaging/pipeline.h"
#include "platform/byte_stream.h"

using namespace vt4::imaging;

namespace {

// Small enough that a hostile header can make no decoder allocate much, large enough for the
// seeds and what mutation makes of them.
constexpr int64_t kMaxSourcePixels = 1 << 18;

const char16_t* const kThumbs[] = {u"cmd=thumb&w=40&h=30",
                                   u"cmd=thumb&w=7&fit=true&bgcolor=80FF0000", u"cmd=thumb&s=50",
                                   u"cmd=thumb&w=1&h=1&itpmode=5"};
const char16_t* const kCrops[] = {u"cmd=crop&x=2&y=3&w=20&h=10", u"cmd=crop&w=-3&h=-2",
                                  u"cmd=crop&x=30&y=-1&w=50&h=50&bgcolor=FF00FF00"};
const char16_t* const kRotates[] = {u"cmd=rotate&angle=90", u"cmd=rotate&angle=33",
                                    u"cmd=rotate&degree=180", u"cmd=rotate&angle=271"};
const char16_t* const kFormats[] = {u"jpg", u"png", u"bmp"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBaseImage image;
  image.SetMaxSourcePixels(kMaxSourcePixels);
  ImageStatus st;
  if (size % 2) {
    DecodeHint hint;
    hint.min_width = 16;
    hint.min_height = 16;
    st = image.LoadMemory(data, size, hint);
  } else {
    st = image.LoadMemory(data, size);
  }
  if (st != ImageStatus::Ok || !image.Bitmap()) return 0;
  const vt4::imaging::CBitmap* b = image.Bitmap();
  if (int64_t(b->Width()) * b->Height() > kMaxSourcePixels) abort();

  CRunContext context;
  context.max_resize_width = 256;
  context.max_resize_height = 256;
  const size_t k = size / 2;
  for (const char16_t* line : {kThumbs[k % 4], kCrops[k / 4 % 3], kRotates[k / 12 % 4]}) {
    if (RunCommand(image, vt4::language::ParseCommandText(line), context) != kPipelineOk) break;
  }
  vt4::platform::CByteStream out;
  (void)image.SaveStream(kFormats[k / 48 % 3], 75, k % 2 == 0, &out);
  return 0;
}
