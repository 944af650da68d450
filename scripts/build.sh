#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|asan|debug]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
jobs=$(nproc)
case "$kind" in
  release) cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null; cmake --build build -j "$jobs" ;;
  debug)   cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null; cmake --build build-debug -j "$jobs" ;;
  asan)    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT4_SANITIZE=ON -DVT4_BENCH=OFF >/dev/null
           cmake --build build-asan -j "$jobs" ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
