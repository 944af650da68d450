#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|debug|asan|tsan|clang]
#   release  build/        optimised; VT4_WERROR=ON in the environment makes warnings errors
#   debug    build-debug/
#   asan     build-asan/   address and undefined-behaviour sanitizers (unit and e2e tests)
#   tsan     build-tsan/   thread sanitizer (unit tests)
#   clang    build-clang/  clang with the lock annotations checked (-Wthread-safety as errors)
# VT4_BUILD_PREFIX names the folders (default "build": build, build-asan ...); VT4_JOBS the
# number of compile jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
prefix=${VT4_BUILD_PREFIX:-build}
jobs=${VT4_JOBS:-$(nproc)}
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
case "$kind" in
  release) configure "$prefix" -DCMAKE_BUILD_TYPE=Release -DVT4_WERROR="${VT4_WERROR:-OFF}" ;;
  debug)   configure "$prefix-debug" -DCMAKE_BUILD_TYPE=Debug ;;
  asan)    configure "$prefix-asan" -DCMAKE_BUILD_TYPE=Debug -DVT4_SANITIZE=ON -DVT4_BENCH=OFF ;;
  # Optimised with debug lines: the threaded tests stay fast and the reports name lines.
  tsan)    configure "$prefix-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT4_TSAN=ON -DVT4_BENCH=OFF ;;
  # The whole tree, tests and benchmarks too: a guarded member touched without its lock fails.
  clang)   CC=clang-14 CXX=clang++-14 configure "$prefix-clang" -DCMAKE_BUILD_TYPE=Debug \
             -DVT4_THREAD_SAFETY=ON ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
