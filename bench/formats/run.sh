#!/bin/sh
# WebP, AVIF and lossless JPEG turns side by side with the peer tools, in one run, on pictures
# of our own making (tools/mksample): encode of 1920 x 1080 (WebP quality 80 against cwebp -q 80,
# one thread and -mt; lossless against cwebp -lossless; AVIF at our default speed 8 and quality
# 60 against avifenc with the same speed and quantizer, one thread and all threads), a 200 x 150
# thumbnail of a 4000 x 3000 WebP against vipsthumbnail, and a quarter turn of a 4000 x 3000
# JPEG in the DCT domain against jpegtran and against our decode-rotate-encode path.
#
# What is timed: every job runs once in a fresh process, ours (formats_bench) and the peer's in
# turn, so that both see the same load on the machine; each is measured from start to exit,
# wall time and CPU time (user + system, of the process and its threads), less the median of
# the same program doing nothing (its start-up and exit), and the median of REPEAT rounds is
# printed. Both sides read the source file and write the result file. On a busy machine the
# CPU times are the steadier figure; the wall times are what a caller waits.
#   bench/formats/run.sh [BUILD_DIR] [REPEAT=9]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-formats}
repeat=${2:-9}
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

# row NAME OUR_FILE PEER_FILE PEER_IDLE("wall cpu") -- BENCH_ARGS... -- PEER_COMMAND...
# (BENCH_ARGS with REPEAT 1: one job per process)
row() {
  name=$1 ours_file=$2 peer_file=$3 peer_idle=$4
  shift 5
  ours_args=""
  while [ "$1" != "--" ]; do ours_args="$ours_args $1"; shift; done
  shift
  : >"$work/ours" && : >"$work/peer"
  i=0
  while [ $i -lt "$repeat" ]; do
    # shellcheck disable=SC2086
    measure "$bench" $ours_args | awk -v idle="$ours_idle" \
      '{ split(idle, z, " "); print $1 - z[1], $2 - z[2] }' >>"$work/ours"
    measure "$@" | awk -v idle="$peer_idle" '{ split(idle, z, " "); print $1 - z[1], $2 - z[2] }' \
      >>"$work/peer"
    i=$((i + 1))
  done
  ow=$(awk '{ print $1 }' "$work/ours" | median) oc=$(awk '{ print $2 }' "$work/ours" | median)
  pw=$(awk '{ print $1 }' "$work/peer" | median) pc=$(awk '{ print $2 }' "$work/peer" | median)
  echo "$name" | awk -v ow="$ow" -v oc="$oc" -v pw="$pw" -v pc="$pc" -v ob="$(size "$ours_file")" \
    -v pb="$(size "$peer_file")" \
    '{ printf "%-36s ours %6.1f ms (cpu %6.1f) %8d B | peer %6.1f ms (cpu %6.1f) %8d B | time %.2fx cpu %.2fx bytes %+.1f%%\n",
       $0, ow, oc, ob, pw, pc, pb, ow / pw, oc / pc, 100 * (ob - pb) / pb }'
  echo "$ow $oc" >"$work/last_ours"
}

ours_idle=$(idle "$bench")
echo "formats benchmark: $threads threads, median of $repeat rounds; $(cwebp -version | head -1)" \
  "cwebp, $(avifenc --version 2>&1 | head -1 | cut -c1-60)"
if command -v cwebp >/dev/null; then
  start=$(idle cwebp -version)
  row "webp 1920x1080 q80 (1 thread)" "$work/ours.webp" "$work/peer.webp" "$start" \
    -- encode "$work/photo.png" "$work/ours.webp" 80 1 1 \
    -- cwebp -quiet -q 80 "$work/photo.png" -o "$work/peer.webp"
  row "webp 1920x1080 q80 (-mt)" "$work/ours.webp" "$work/peer.webp" "$start" \
    -- encode "$work/photo.png" "$work/ours.webp" 80 "$threads" 1 \
    -- cwebp -quiet -mt -q 80 "$work/photo.png" -o "$work/peer.webp"
  row "webp 1920x1080 lossless" "$work/ours.webp" "$work/peer.webp" "$start" \
    -- encode "$work/photo.png" "$work/ours.webp" 80 1 1 lossless \
    -- cwebp -quiet -lossless -exact -q 75 "$work/photo.png" -o "$work/peer.webp"
fi
if command -v avifenc >/dev/null; then
  start=$(idle avifenc --version)
  for j in 1 "$threads"; do
    row "avif 1920x1080 q60 s8 ($j threads)" "$work/ours.avif" "$work/peer.avif" "$start" \
      -- encode "$work/photo.png" "$work/ours.avif" 60 "$j" 1 \
      -- avifenc -c aom -s 8 -j "$j" -y 420 --min 25 --max 25 "$work/photo.png" "$work/peer.avif"
  done
fi
if command -v vipsthumbnail >/dev/null; then
  row "thumb 200x150 of 4000x3000 webp" "$work/ours.jpg" "$work/peer.jpg" \
    "$(idle vipsthumbnail --vips-version)" \
    -- thumb "$work/big.webp" "$work/ours.jpg" 200 150 1 \
    -- vipsthumbnail "$work/big.webp" -s 200x150 -o "$work/peer.jpg[Q=90]"
fi
if command -v jpegtran >/dev/null; then
  # cmd=rotate&angle=90 turns counter-clockwise: jpegtran's -rotate 270. A 4000 x 3000 4:2:0
  # picture has whole blocks along the side this turn moves (3000 is no multiple of 16, so the
  # clockwise turn would take the decode path).
  start=$(idle jpegtran -version)
  row "turn 4000x3000 jpeg, DCT domain" "$work/turned.jpg" "$work/peer_turned.jpg" "$start" \
    -- turn "$work/big.jpg" "$work/turned.jpg" lossless 90 1 \
    -- jpegtran -rotate 270 -copy none -outfile "$work/peer_turned.jpg" "$work/big.jpg"
  lossless_ms=$(cat "$work/last_ours")
  cmp -s "$work/turned.jpg" "$work/peer_turned.jpg" && echo "  (the same bytes as jpegtran's)"
  row "turn 4000x3000 jpeg, decode-encode q90" "$work/decoded.jpg" "$work/peer_turned.jpg" \
    "$start" \
    -- turn "$work/big.jpg" "$work/decoded.jpg" decode 90 1 \
    -- jpegtran -rotate 270 -copy none -outfile "$work/peer_turned.jpg" "$work/big.jpg"
  echo "$lossless_ms $(cat "$work/last_ours")" |
    awk '{ printf "  DCT-domain turn / decode-rotate-encode: %.2fx the time, %.2fx the cpu\n",
           $1 / $3, $2 / $4 }'
fi
