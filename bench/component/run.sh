#!/bin/sh
# Builds what the component benchmark needs (Release) and runs it: the Python binding against
# the client library from C++, the same EXEC in alternating rounds against one service.
#   bench/component/run.sh [BUILD_DIR] [ROUNDS=7] [SAVES=20]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target bench_component >/dev/null
exec "$build/bench/component/bench_component" "${2:-7}" "${3:-20}"
