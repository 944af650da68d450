#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as CI runs it: set-up; the layer check;
# the release build (warnings are errors) with every test; the address and undefined-behaviour
# sanitizer build with the unit tests and the end-to-end tests against its vintor4; the thread
# sanitizer build with the unit tests; the clang build with the lock annotations checked; every
# fuzz target for a short time. Each stage prints its
# time; the whole run must stay within CI's 90 minutes.
# VT4_BUILD_PREFIX and VT4_JOBS as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${VT4_BUILD_PREFIX:-build}
jobs=${VT4_JOBS:-$(nproc)}
export VT4_BUILD_PREFIX=$prefix VT4_JOBS=$jobs
run_start=$SECONDS

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

stage setup bash scripts/setup.sh
# Includes run only down the layers of layers.txt.
stage layers bash scripts/check-layers.sh

stage release-build env VT4_WERROR=ON bash scripts/build.sh release
stage release-unit ctest --test-dir "$prefix" --output-on-failure -j "$jobs" -LE e2e
# The end-to-end tests start real servers and browsers and wait on them with time-outs: run
# fewer at once, so that a loaded machine does not turn a time-out into a failure.
e2e_jobs=$(( jobs < 6 ? jobs : 6 ))
stage release-e2e ctest --test-dir "$prefix" --output-on-failure -j "$e2e_jobs" -L e2e

asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1)
stage asan-build bash scripts/build.sh asan
stage asan-unit env "${asan_env[@]}" \
  ctest --test-dir "$prefix-asan" --output-on-failure -j "$jobs" -LE e2e
# GET and EXEC under the sanitizers: the end-to-end tests start the sanitizer build's service.
# The tests that load our modules into a host we did not build (httpd, python) are left to the
# release stage: a sanitized module cannot load into an unsanitized process (the gateway tests
# compare with Apache and its module).
stage asan-e2e env "${asan_env[@]}" VT4_SERVICE_BINARY="$PWD/$prefix-asan/service/vintor4" \
  ctest --test-dir "$prefix-asan" --output-on-failure -j "$e2e_jobs" -L e2e -E '^(Apache|ComponentPython|Gateway\.)'

stage tsan-build bash scripts/build.sh tsan
# The crash report's signal path is left to the other stages: the sanitizer's runtime takes
# over signal delivery, and under load a crash signal sent from outside then sometimes ends the
# process with SIGSEGV instead.
stage tsan-unit env TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir "$prefix-tsan" --output-on-failure -j "$jobs" -LE e2e -E '^CrashReport\.'

# The lock annotations checked by clang over the whole tree (a guarded member touched without its
# lock fails the build); only the check that the analysis still bites is run.
stage clang-build bash scripts/build.sh clang
stage clang-check ctest --test-dir "$prefix-clang" --output-on-failure -R '^ThreadSafety\.'

# Every fuzz target for a short, fixed time, so that a regression in a reader is caught.
stage fuzz env FUZZ_BUILD="${FUZZ_BUILD:-$prefix-fuzz}" FUZZ_JOBS="${FUZZ_JOBS:-$jobs}" \
  bash scripts/fuzz.sh 20
echo "== all stages: $((SECONDS - run_start)) s"
