#!/bin/sh
# WebP, AVIF and lossless JPEG turns side by side with the peer tools, in one run, on pictures
# of our own making (tools/mksample): encode of 1920 x 1080 (WebP quality 80 against cwebp -q 80,
# one thread and -mt; lossless against cwebp -lossless; AVIF at our default speed 8 and quality
# 60 against avifenc with the same speed and quantizer, one thread and all threads), a 200 x 150
# thumbnail of a 4000 x 3000 WebP against vipsthumbnail, and a quarter turn of a 4000 x 3000
# JPEG in the DCT domain against jpegtran and against our decode-rotate-encode path.
#
# What each side does, in both directions the same: read the same PNG file (8-bit RGB, written by
# mksample), decode it with libpng, convert it to YUV 4:2:0 (libwebp's RGB-to-YUV import: our
# BGRX bitmap, cwebp's RGB rows; libavif's avifImageRGBToYUV through libyuv, full-range BT.601,
# for both us and avifenc), encode with the same settings (WebP: quality 80, method 4, no alpha;
# AVIF: aom, speed 8, quantizer 25, 4:2:0, 8 bits), write the file. Threads: WebP one thread or
# libwebp's thread_level 1 (cwebp -mt); AVIF the same maxThreads (avifenc -j). libvips is a
# second peer where installed (VIPS_CONCURRENCY=1 in the one-thread rows; for AVIF libheif
# decides its encoder threads); its AVIF goes through libheif with effort 1 (aom speed 8) and
# its own quality-to-quantizer mapping, so its bytes are close, not equal.
#
# What is timed: every job runs once in a fresh process, ours (formats_bench) and the peer's,
# which goes first alternating from round to round, so that both see the same load; each is
# measured from start to exit, wall time and CPU time (user + system, of the process and its
# threads), less the median of the same program doing nothing: its start-up and exit with the
# libraries it maps (for our AVIF rows that includes opening libavif, which we load on first use
# and the peers' loader maps before main). The median of REPEAT rounds is printed, and the load
# average before and after. On a busy machine the CPU times are the steadier figure; the wall
# times are what a caller waits. "in one process" lines time REPEAT encodes inside one warm
# process, as an earlier version of this script did for our side only: not comparable with a
# peer timed per process, shown to tell the two ways of measuring apart.
#   bench/formats/run.sh [BUILD_DIR] [REPEAT=11]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-formats}
repeat=${2:-11}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_formats mksample >/dev/null
bench=$build/bench/formats/bench_formats
mksample=$build/tools/mksample
work=$(mktemp -d /tmp/vt4fmtbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
threads=$(nproc)

"$mksample" "$work/photo.png" 1920 1080 >/dev/null
"$mksample" "$work/big.png" 4000 3000 >/dev/null
"$mksample" "$work/big.jpg" 4000 3000 90 >/dev/null
"$bench" encode "$work/big.png" "$work/big.webp" 80 1 1 >/dev/null

cat >"$work/measure.py" <<'PY'
# Runs a command; prints its wall and CPU (user + system) time in ms.
import os, subprocess, sys, time
t0 = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
print("%.2f %.2f" % ((time.monotonic() - t0) * 1000, (usage.ru_utime + usage.ru_stime) * 1000))
PY
measure() { python3 "$work/measure.py" "$@"; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# "wall cpu": the medians of REPEAT runs of a command doing nothing.
idle() {
  : >"$work/idle"
  i=0
  while [ $i -lt "$repeat" ]; do measure "$@" >>"$work/idle"; i=$((i + 1)); done
  echo "$(awk '{ print $1 }' "$work/idle" | median) $(awk '{ print $2 }' "$work/idle" | median)"
}
size() { stat -c %s "$1"; }

# row NAME OUR_FILE PEER_FILE OUR_IDLE PEER_IDLE("wall cpu") -- BENCH_ARGS... -- PEER_COMMAND...
# (BENCH_ARGS with REPEAT 1: one job per process)
row() {
  name=$1 ours_file=$2 peer_file=$3 ours_idle=$4 peer_idle=$5
  shift 6
  ours_args=""
  while [ "$1" != "--" ]; do ours_args="$ours_args $1"; shift; done
  shift
  : >"$work/ours" && : >"$work/peer"
  i=0
  while [ $i -lt "$repeat" ]; do
    if [ $((i % 2)) -eq 1 ]; then
      measure "$@" | awk -v idle="$peer_idle" '{ split(idle, z, " "); print $1 - z[1], $2 - z[2] }' \
        >>"$work/peer"
    fi
    # shellcheck disable=SC2086
    measure "$bench" $ours_args | awk -v idle="$ours_idle" \
      '{ split(idle, z, " "); print $1 - z[1], $2 - z[2] }' >>"$work/ours"
    if [ $((i % 2)) -eq 0 ]; then
      measure "$@" | awk -v idle="$peer_idle" '{ split(idle, z, " "); print $1 - z[1], $2 - z[2] }' \
        >>"$work/peer"
    fi
    i=$((i + 1))
  done
  ow=$(awk '{ print $1 }' "$work/ours" | median) oc=$(awk '{ print $2 }' "$work/ours" | median)
  pw=$(awk '{ print $1 }' "$work/peer" | median) pc=$(awk '{ print $2 }' "$work/peer" | median)
  echo "$name" | awk -v ow="$ow" -v oc="$oc" -v pw="$pw" -v pc="$pc" -v ob="$(size "$ours_file")" \
    -v pb="$(size "$peer_file")" \
    '{ printf "%-40s ours %6.1f ms (cpu %6.1f) %8d B | peer %6.1f ms (cpu %6.1f) %8d B | time %.2fx cpu %.2fx bytes %+.2f%%\n",
       $0, ow, oc, ob, pw, pc, pb, ow / pw, oc / pc, 100 * (ob - pb) / pb }'
  echo "$ow $oc" >"$work/last_ours"
}
load() { cut -d" " -f1-3 /proc/loadavg; }

ours_idle=$(idle "$bench" idle)
avif_idle=$(idle "$bench" idle avif)
echo "formats benchmark: $threads threads, median of $repeat alternating rounds; load average" \
  "$(load); $(cwebp -version | head -1) cwebp, $(avifenc --version 2>&1 | head -1 | cut -c1-60)"
echo "$ours_idle $avif_idle" | awk '{ printf "  our start-up %.1f ms (cpu %.1f); opening libavif adds %.1f ms (cpu %.1f)\n",
  $1, $2, $3 - $1, $4 - $2 }'
webp_q80() {  # NAME THREADS(1|all) PEER_IDLE -- PEER_COMMAND...
  n=$1 t=$2 pi=$3
  shift 4
  row "$n" "$work/ours.webp" "$work/peer.webp" "$ours_idle" "$pi" \
    -- encode "$work/photo.png" "$work/ours.webp" 80 "$t" 1 -- "$@"
}
avif_s8() {  # NAME THREADS PEER_FILE PEER_IDLE -- PEER_COMMAND...
  n=$1 t=$2 pf=$3 pi=$4
  shift 5
  row "$n" "$work/ours.avif" "$pf" "$avif_idle" "$pi" \
    -- encode "$work/photo.png" "$work/ours.avif" 60 "$t" 1 -- "$@"
}
if command -v cwebp >/dev/null; then
  start=$(idle cwebp -version)
  webp_q80 "webp 1920x1080 q80 (1 thread)" 1 "$start" \
    -- cwebp -quiet -q 80 "$work/photo.png" -o "$work/peer.webp"
  cmp -s "$work/ours.webp" "$work/peer.webp" && echo "  (the same bytes as cwebp's)"
  webp_q80 "webp 1920x1080 q80 (-mt)" "$threads" "$start" \
    -- cwebp -quiet -mt -q 80 "$work/photo.png" -o "$work/peer.webp"
  row "webp 1920x1080 lossless" "$work/ours.webp" "$work/peer.webp" "$ours_idle" "$start" \
    -- encode "$work/photo.png" "$work/ours.webp" 80 1 1 lossless \
    -- cwebp -quiet -lossless -exact -q 75 "$work/photo.png" -o "$work/peer.webp"
fi
if command -v vips >/dev/null; then
  start=$(idle vips --version) start1=$(idle env VIPS_CONCURRENCY=1 vips --version)
  webp_q80 "webp 1920x1080 q80 vs vips (1 thread)" 1 "$start1" \
    -- env VIPS_CONCURRENCY=1 vips copy "$work/photo.png" "$work/peer.webp[Q=80]"
  webp_q80 "webp 1920x1080 q80 vs vips (all)" "$threads" "$start" \
    -- vips copy "$work/photo.png" "$work/peer.webp[Q=80]"
fi
if command -v avifenc >/dev/null; then
  start=$(idle avifenc --version)
  for j in 1 "$threads"; do
    avif_s8 "avif 1920x1080 q60 s8 ($j threads)" "$j" "$work/peer.avif" "$start" \
      -- avifenc -c aom -s 8 -j "$j" -y 420 -d 8 --min 25 --max 25 "$work/photo.png" \
      "$work/peer.avif"
    cmp -s "$work/ours.avif" "$work/peer.avif" && echo "  (the same bytes as avifenc's)"
  done
  "$bench" encode "$work/photo.png" "$work/ours.avif" 60 1 "$repeat" |
    awk '{ printf "  avif q60 s8 (1 thread) in one process: %.1f ms\n", $1 }'
fi
if command -v vips >/dev/null; then
  heif="Q=60,compression=av1,encoder=aom,effort=1,bitdepth=8"
  avif_s8 "avif 1920x1080 q60 s8 vips (1 thread)" 1 "$work/peer_vips.avif" "$start1" \
    -- env VIPS_CONCURRENCY=1 vips copy "$work/photo.png" "$work/peer_vips.avif[$heif]"
  avif_s8 "avif 1920x1080 q60 s8 vips (all)" "$threads" "$work/peer_vips.avif" "$start" \
    -- vips copy "$work/photo.png" "$work/peer_vips.avif[$heif]"
fi
if command -v vipsthumbnail >/dev/null; then
  row "thumb 200x150 of 4000x3000 webp" "$work/ours.jpg" "$work/peer.jpg" "$ours_idle" \
    "$(idle vipsthumbnail --vips-version)" \
    -- thumb "$work/big.webp" "$work/ours.jpg" 200 150 1 \
    -- vipsthumbnail "$work/big.webp" -s 200x150 -o "$work/peer.jpg[Q=90]"
fi
if command -v jpegtran >/dev/null; then
  # cmd=rotate&angle=90 turns counter-clockwise: jpegtran's -rotate 270. A 4000 x 3000 4:2:0
  # picture has whole blocks along the side this turn moves (3000 is no multiple of 16, so the
  # clockwise turn would take the decode path).
  start=$(idle jpegtran -version)
  row "turn 4000x3000 jpeg, DCT domain" "$work/turned.jpg" "$work/peer_turned.jpg" "$ours_idle" \
    "$start" \
    -- turn "$work/big.jpg" "$work/turned.jpg" lossless 90 1 \
    -- jpegtran -rotate 270 -copy none -outfile "$work/peer_turned.jpg" "$work/big.jpg"
  lossless_ms=$(cat "$work/last_ours")
  cmp -s "$work/turned.jpg" "$work/peer_turned.jpg" && echo "  (the same bytes as jpegtran's)"
  row "turn 4000x3000 jpeg, decode-encode q90" "$work/decoded.jpg" "$work/peer_turned.jpg" \
    "$ours_idle" "$start" \
    -- turn "$work/big.jpg" "$work/decoded.jpg" decode 90 1 \
    -- jpegtran -rotate 270 -copy none -outfile "$work/peer_turned.jpg" "$work/big.jpg"
  echo "$lossless_ms $(cat "$work/last_ours")" |
    awk '{ printf "  DCT-domain turn / decode-rotate-encode: %.2fx the time, %.2fx the cpu\n",
           $1 / $3, $2 / $4 }'
fi
echo "load average at the end: $(load)"
