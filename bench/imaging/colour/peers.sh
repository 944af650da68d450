#!/bin/bash
# Side by side, in one run: our colour commands and filters (in-process, Google Benchmark) against
# the nearest operations of vips and ImageMagick, all single-threaded, on the same 1920 x 1080
# picture. Inputs and outputs are uncompressed native formats (.v for vips, .mpc for
# ImageMagick) in a private temporary folder. Peer times exclude the codecs:
#   ImageMagick "chain": the operation applied K times in one process minus applied once,
#     divided by K - 1 (in-process cost of one operation);
#   "base": the tool's time minus its load+save baseline (the same command without the
#     operation): vips (one operation per process) and ImageMagick's -colorspace, which does
#     nothing when repeated. vips runs its fast operations on the picture repeated 4 x 2
#     (16.6 megapixels), so that its start-up of some 70 ms does not drown them ("base x8").
# Best of $RUNS runs each; our own figure is the best of three benchmark repetitions.
# Usage: peers.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(dirname "$0")/../../../build-colour}
bench=$build/bench/imaging/colour/vt4_colour_bench
RUNS=${RUNS:-5}
[ -x "$bench" ] || { echo "no $bench: build target vt4_colour_bench first" >&2; exit 1; }
export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
magick=/usr/bin/convert  # the real ImageMagick, not a wrapper earlier on PATH
work=$(mktemp -d "${TMPDIR:-/tmp}/vt4peers.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bench" --sample="$work/in.ppm"
vips copy "$work/in.ppm" "$work/in.v"
vips replicate "$work/in.v" "$work/big.v" 4 2
"$magick" "$work/in.ppm" "$work/in.mpc"
# Our sepia matrix as a vips recombination matrix (rows are output channels).
printf '3 3\n0.393 0.769 0.189\n0.349 0.686 0.168\n0.272 0.534 0.131\n' > "$work/sepia.mat"

# best_us CMD...: the fastest of $RUNS runs, in microseconds
best_us() {
  local best=999999999999 t0 t1 us
  for _ in $(seq "$RUNS"); do
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; echo -1; return; }
    t1=$(date +%s%N)
    us=$(( (t1 - t0) / 1000 ))
    (( us < best )) && best=$us
  done
  echo "$best"
}

vips_base=$(best_us vips copy "$work/in.v" "$work/out.v")
vips_big_base=$(best_us vips copy "$work/big.v" "$work/out.v")
magick_base=$(best_us "$magick" "$work/in.mpc" "$work/out.mpc")

# Our figures, MP/s per benchmark name (the best of three repetitions, as for the peers).
"$bench" --benchmark_filter='BM_(Negative|Gray|Sepia|Blur/5|Blur/256|Sharpen/1|OilPaint/3)$' \
  --benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_format=json > "$work/ours.json" 2> /dev/null

: > "$work/peers.txt"
in_v=$work/in.v out_v=$work/out.v in_m=$work/in.mpc out_m=$work/out.mpc

vips_base() {  # LABEL OUR_BENCHMARK VIPS_ARGS...
  local label=$1 ours=$2 us
  shift 2
  us=$(best_us vips "$@")
  echo "$label|$ours|vips base|$(( us - vips_base ))|1" >> "$work/peers.txt"
}
vips_big() {  # LABEL OUR_BENCHMARK OPERATION [ARGS...]: on the 4 x 2 picture
  local label=$1 ours=$2 op=$3 us
  shift 3
  us=$(best_us vips "$op" "$work/big.v" "$work/out.v" "$@")
  echo "$label|$ours|vips base x8|$(( us - vips_big_base ))|8" >> "$work/peers.txt"
}
magick_base() {  # LABEL OUR_BENCHMARK OPERATION_ARGS...
  local label=$1 ours=$2 us
  shift 2
  us=$(best_us "$magick" "$in_m" "$@" "$out_m")
  echo "$label|$ours|magick base|$(( us - magick_base ))|1" >> "$work/peers.txt"
}
magick_chain() {  # LABEL OUR_BENCHMARK K OPERATION_ARGS...
  local label=$1 ours=$2 k=$3 one many args=()
  shift 3
  for _ in $(seq "$k"); do args+=("$@"); done
  one=$(best_us "$magick" "$in_m" "$@" "$out_m")
  many=$(best_us "$magick" "$in_m" "${args[@]}" "$out_m")
  echo "$label|$ours|magick chain|$(( (many - one) / (k - 1) ))|1" >> "$work/peers.txt"
}

# blur radius 5 is sigma 6 / 3.329 = 1.80; radius 256 is sigma 257 / 3.329 = 77.2
vips_big     "blur r5 (sigma 1.8)"  BM_Blur/5     gaussblur 1.8
magick_chain "blur r5 (sigma 1.8)"  BM_Blur/5   2 -gaussian-blur 0x1.8
vips_base    "blur r256 (sigma 77)" BM_Blur/256   gaussblur "$in_v" "$out_v" 77.2
RUNS=1 magick_chain "blur r256 (sigma 77, -blur)" BM_Blur/256 2 -blur 0x77.2
vips_big     "negative"             BM_Negative   invert
magick_chain "negative"             BM_Negative 41 -negate
vips_big     "gray"                 BM_Gray       colourspace b-w
magick_base  "gray"                 BM_Gray       -colorspace Gray
vips_big     "sepia"                BM_Sepia      recomb "$work/sepia.mat"
magick_chain "sepia"                BM_Sepia    4 -sepia-tone 80%
vips_big     "sharpen"              BM_Sharpen/1  sharpen
magick_chain "sharpen"              BM_Sharpen/1 3 -sharpen 0x1
magick_chain "oilpaint r3"          BM_OilPaint/3 2 -paint 3

python3 - "$work/ours.json" "$work/peers.txt" "$vips_base" "$magick_base" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration":
        name = b.get("run_name", b["name"])
        ours[name] = max(ours.get(name, 0.0), b["MP/s"])
mp = 1920 * 1080 / 1e6
print(f"load+save baselines: vips {int(sys.argv[3]) / 1000:.1f} ms, ImageMagick {int(sys.argv[4]) / 1000:.1f} ms (subtracted where 'base')")
print(f"{'operation':28} {'ours MP/s':>10} {'peer':13} {'peer ms':>8} {'peer MP/s':>10} {'ours/peer':>10}")
for line in open(sys.argv[2]):
    label, bench, tool, us, times = line.strip().split("|")
    op_ms = max(float(us), 10.0) / 1000 / int(times)  # per 1920 x 1080 picture; below 10 us is noise
    peer = mp / (op_ms / 1000)
    print(f"{label:28} {ours[bench]:10.1f} {tool:13} {op_ms:8.1f} {peer:10.1f} {ours[bench] / peer:9.2f}x")
PY
