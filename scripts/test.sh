#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: set-up, release build and tests, then the
# unit tests again under address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Includes run only down the layers of layers.txt.
bash scripts/check-layers.sh
jobs=$(nproc)
bash scripts/build.sh release
ctest --test-dir build --output-on-failure -j "$jobs"
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE e2e
# Every fuzz target for a short, fixed time, so that a regression in a reader is caught.
bash scripts/fuzz.sh 20
