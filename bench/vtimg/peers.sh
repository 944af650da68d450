#!/bin/bash
# The main job of vtimg as a whole process, side by side with the peers in one run: a 4000 x 3000
# JPEG (made by our mksample, 4:2:0 q90) to a 200-pixel-wide thumbnail at quality 90, every tool
# told to decode the JPEG reduced (vtimg by default, vipsthumbnail always, ImageMagick with
# -define jpeg:size, GraphicsMagick with -size, Pillow with draft). One thread each
# (VIPS_CONCURRENCY, MAGICK_THREAD_LIMIT, OMP_NUM_THREADS = 1). The tools take turns: every round
# runs each tool once, in an order that rotates from round to round, so that the machine's other
# load falls on all of them alike. Prints every round's times, then per tool the median and best
# wall time, the median CPU time (user + system, from wait4) and the peak resident memory, and
# vtimg's median as a fraction of the fastest peer's. A last row, no peer, is libjpeg-turbo's djpeg
# decoding at the same scale: the floor of every tool that decodes with that library.
#   bench/vtimg/peers.sh [BUILD_DIR] [ROUNDS=21]
# PIN=CPU runs every process on that one CPU (taskset) instead of leaving it to the scheduler.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-21}
for t in "$build/tools/vtimg" "$build/tools/mksample"; do
  [ -x "$t" ] || { echo "peers.sh: $t is missing; build the vtimg and mksample targets" >&2; exit 2; }
done
for t in vipsthumbnail gm djpeg; do
  command -v "$t" > /dev/null || { echo "peers.sh: no $t; scripts/setup.sh (--bench) installs it" >&2; exit 2; }
done
# ImageMagick 6 itself, not a wrapper that may stand first on PATH.
im=$(command -v convert-im6.q16 || echo /usr/bin/convert)
work=$(mktemp -d /tmp/vt4vtimg.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/tools/mksample" "$work/photo.jpg" 4000 3000 90

export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
/usr/bin/python3 "$root/bench/vtimg/peers.py" "$work" "$rounds" "$build/tools/vtimg" "$im" "${PIN:-}"
