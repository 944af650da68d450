#!/usr/bin/env bash
# Builds the fuzz targets with clang (address + undefined-behaviour sanitizers) and runs each for
# SECONDS (default 20), reporting executions, coverage and crashes. Exit status 1 on any crash.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds=${1:-20}; shift || true
build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVT4_FUZZ=ON -DVT4_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all >/dev/null
corpus=$build/corpus
python3 fuzz/make_seeds.py "$corpus"
if [ -x build/tools/mksample ]; then build/tools/mksample "$corpus/fuzz_image/a.jpg" 8 6 50; fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' -printf '%f\n' | sort)
fi
failed=0
printf '%-22s %10s %8s %8s %s\n' target execs exec/s cov result
for t in "${targets[@]}"; do
  mkdir -p "$corpus/$t" "$build/crashes/$t"
  log=$build/$t.log
  set +e
  "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=262144 \
    -artifact_prefix="$build/crashes/$t/" -print_final_stats=1 "$corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
  result=ok
  if [ $rc -ne 0 ]; then result="CRASH (see $log)"; failed=1; fi
  printf '%-22s %10s %8s %8s %s\n' "$t" "$execs" "$rate" "$cov" "$result"
done
exit $failed
