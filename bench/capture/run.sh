#!/bin/sh
# Builds what the capture benchmark needs (Release) and prints its figures: the first capture of
# a fresh service (ROUNDS fresh services), then warm captures of a simple page at 1280 x 1024
# through the whole service (EXEC kind 2, a thumb line, JPEG back): one client one after another,
# then four clients at once, and the memory of every pagesnap and its Chromium.
# Everything runs on 127.0.0.1, inside a network namespace of its own when run as root, in a
# temporary folder removed at the end.
#   bench/capture/run.sh [BUILD_DIR] [ROUNDS=3] [SEQUENTIAL=40] [SECONDS=6]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
rounds=${2:-3}
sequential=${3:-40}
seconds=${4:-6}

if [ "$(id -u)" -eq 0 ] && [ -z "${VT4_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env VT4_IN_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
build=$(cd "$build" && pwd)
cmake --build "$build" -j"${JOBS:-4}" --target vintor4 pagesnap bench_capture bench_service \
  >/dev/null

bench=$build/bench/capture/bench_capture
ports=$build/bench/service/bench_service
work=$(mktemp -d /tmp/vt4capbench.XXXXXX)
pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$root/bench/common/service.sh"
# start_home NAME: vintor4 -debug in $work/NAME with page capture, console on fd 4; sets port
# and pid.
start_home() {
  home=$work/$1
  mkdir -p "$home"
  port=$("$ports" freeport)
  printf '[Server]\r\nPort=%s\r\nWorkThreadCount=4\r\nPageSnapProxy=http://127.0.0.1:9\r\n' \
    "$port" > "$home/vintor4.ini"
  ln -s "$build/tools/pagesnap" "$home/pagesnap"
  start_service "$home" "$port" || exit 1
  pid=$svc_pid
}

stop_service() {
  printf 'x\n' >&4
  exec 4>&-
  wait "$pid" || true
  pid=
}

echo "cpus: $(nproc), WorkThreadCount=4, $(chromium --version 2>/dev/null | tail -n1)"
echo "== first capture of a fresh service (pagesnap and Chromium start)"
i=1
while [ "$i" -le "$rounds" ]; do
  start_home "first$i"
  "$bench" first "$port"
  stop_service
  i=$((i + 1))
done

echo "== warm captures"
start_home warm
"$bench" warm "$port" "$pid" "$sequential" "$seconds" 4
stop_service
