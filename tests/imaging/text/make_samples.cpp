// Writes the demo home's frames and logo (our own drawings) into the sample folders.
// Usage: vt4_make_samples FRAME_FOLDER IMAGES_FOLDER   (the project's samples/frames and
// samples/images; scripts/make-home.sh copies them into a home)
#include <cstdio>

#include "tests/imaging/text/sample_art.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vt4_make_samples FRAME_FOLDER IMAGES_FOLDER\n");
    return 2;
  }
  if (!vt4::test::WriteSampleFrames(argv[1]) || !vt4::test::WriteSampleLogo(argv[2])) {
    std::fprintf(stderr, "vt4_make_samples: cannot write the samples\n");
    return 1;
  }
  return 0;
}
