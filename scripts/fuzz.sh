#!/usr/bin/env bash
# Builds the fuzz targets with clang (address + undefined-behaviour sanitizers) and runs each for
# SECONDS (default 20), reporting executions, coverage, corpus size and crashes. Exit status 1
# when any target crashes, leaks, times out or runs out of memory.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS (build jobs, default 4),
#   FUZZ_PARALLEL (targets run at once, default half the cores, at most 8), FUZZ_CORPUS
#   (corpus root, default $FUZZ_BUILD/corpus; kept between runs, so longer runs build on
#   shorter ones).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds=${1:-20}; shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-4}
half=$(( $(nproc) / 2 )); [ "$half" -ge 1 ] || half=1; [ "$half" -le 8 ] || half=8
parallel=${FUZZ_PARALLEL:-$half}
corpus=${FUZZ_CORPUS:-$build/corpus}
start=$(date +%s)
mkdir -p "$build"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVT4_FUZZ=ON -DVT4_BENCH=OFF -DVT4_TESTS=OFF >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
# Only the fuzz targets (all, or those named) and the libraries they link.
targets=("$@")
build_targets=(fuzz_all)
if [ ${#targets[@]} -gt 0 ]; then
  build_targets=("${targets[@]}")
  for t in "${targets[@]}"; do
    case $t in fuzz_jpeg|fuzz_jpeg_dc|fuzz_png|fuzz_gif|fuzz_bmp|fuzz_tiff|fuzz_webp|fuzz_avif) build_targets+=(seed_images); break;; esac
  done
fi
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}" >"$build/build.log" 2>&1 \
  || { tail -50 "$build/build.log"; exit 1; }
if [ ${#targets[@]} -eq 0 ]; then mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt"); fi

python3 fuzz/make_seeds.py "$corpus"
if [ -x "$build/fuzz/seed_images" ]; then "$build/fuzz/seed_images" "$corpus"; fi

# Leaks the checker cannot see through (fuzz/lsan.supp says why).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

run_one() {
  local t=$1 log=$build/$1.log
  mkdir -p "$corpus/$t" "$build/crashes/$t"
  set +e
  "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -timeout=10 -max_len=262144 -detect_leaks=1 -artifact_prefix="$build/crashes/$t/" \
    -print_final_stats=1 "$corpus/$t" >"$log" 2>&1
  echo $? >"$build/$t.rc"
  set -e
}

pids=()
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then echo "no fuzz target $t" >&2; exit 1; fi
  run_one "$t" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
for p in "${pids[@]}"; do wait "$p" || true; done

failed=0
printf '%-18s %10s %8s %6s %7s %s\n' target execs exec/s cov corpus result
for t in "${targets[@]}"; do
  log=$build/$t.log
  rc=$(cat "$build/$t.rc")
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  files=$(find "$corpus/$t" -type f | wc -l)
  result=ok
  if [ "$rc" -ne 0 ]; then
    kind=$(grep -o -m1 'ERROR: [A-Za-z]*: [a-z-]*\|ERROR: libFuzzer: [a-z-]*\|runtime error' "$log" || true)
    result="FAILED ${kind:-rc=$rc} (see $log, $build/crashes/$t/)"
    failed=1
  fi
  printf '%-18s %10s %8s %6s %7s %s\n' "$t" "$execs" "$rate" "$cov" "$files" "$result"
done
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $(( $(date +%s) - start ))s in all"
exit $failed
