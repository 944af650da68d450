#!/bin/sh
# WebP and AVIF side by side with the peer tools, in one run, on pictures of our own making
# (tools/mksample): encode of 1920 x 1080 (WebP quality 80 against cwebp -q 80; AVIF at our
# default speed 8 and quality 60 against avifenc with the same speed and quantizer, one thread
# and all threads) and a 200 x 150 thumbnail of a 4000 x 3000 WebP against vipsthumbnail.
# Both sides read a file and write a file; times are medians of REPEAT runs, ours inside one
# process (formats_bench), the peer's per process (its start-up included, a few ms).
#   bench/formats/run.sh [BUILD_DIR] [REPEAT=7]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-formats}
repeat=${2:-7}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_formats mksample >/dev/null
bench=$build/bench/formats/bench_formats
mksample=$build/tools/mksample
work=$(mktemp -d /tmp/vt4fmtbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
threads=$(nproc)

"$mksample" "$work/photo.png" 1920 1080 >/dev/null
"$mksample" "$work/big.png" 4000 3000 >/dev/null
"$bench" encode "$work/big.png" "$work/big.webp" 80 1 1 >/dev/null

now_ms() { date +%s%N | awk '{ printf "%.1f", $1 / 1000000 }'; }
# Median wall time in ms of REPEAT runs of a command.
peer() {
  i=0
  : >"$work/times"
  while [ $i -lt "$repeat" ]; do
    t0=$(now_ms)
    "$@" >/dev/null 2>&1
    t1=$(now_ms)
    echo "$t0 $t1" | awk '{ print $2 - $1 }' >>"$work/times"
    i=$((i + 1))
  done
  sort -n "$work/times" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
size() { stat -c %s "$1"; }
row() {  # name, our "ms bytes", peer ms, peer file
  echo "$2" | awk -v n="$1" -v pm="$3" -v pb="$(size "$4")" \
    '{ printf "%-34s ours %8.1f ms %9d B   peer %8.1f ms %9d B   time %.2fx  bytes %+.1f%%\n",
       n, $1, $2, pm, pb, $1 / pm, 100 * ($2 - pb) / pb }'
}

echo "formats benchmark: $threads threads, median of $repeat; $(cwebp -version | head -1) cwebp," \
  "$(avifenc --version 2>&1 | head -1 | cut -c1-60)"
command -v cwebp >/dev/null && row "webp 1920x1080 q80 (1 thread)" \
  "$("$bench" encode "$work/photo.png" "$work/ours.webp" 80 1 "$repeat")" \
  "$(peer cwebp -quiet -q 80 "$work/photo.png" -o "$work/peer.webp")" "$work/peer.webp"
command -v cwebp >/dev/null && row "webp 1920x1080 lossless" \
  "$("$bench" encode "$work/photo.png" "$work/ours.webp" 80 1 "$repeat" lossless)" \
  "$(peer cwebp -quiet -lossless -exact -q 75 "$work/photo.png" -o "$work/peer.webp")" \
  "$work/peer.webp"
for j in 1 "$threads"; do
  command -v avifenc >/dev/null && row "avif 1920x1080 q60 s8 ($j threads)" \
    "$("$bench" encode "$work/photo.png" "$work/ours.avif" 60 "$j" "$repeat")" \
    "$(peer avifenc -c aom -s 8 -j "$j" -y 420 --min 25 --max 25 "$work/photo.png" "$work/peer.avif")" \
    "$work/peer.avif"
done
command -v vipsthumbnail >/dev/null && row "thumb 200x150 of 4000x3000 webp" \
  "$("$bench" thumb "$work/big.webp" "$work/ours.jpg" 200 150 "$repeat")" \
  "$(peer vipsthumbnail "$work/big.webp" -s 200x150 -o "$work/peer.jpg[Q=90]")" "$work/peer.jpg"
