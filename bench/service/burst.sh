#!/bin/sh
# The service's resident memory before, at the peak of and after a burst of large requests:
# CLIENTS GETs at once of a 40-megapixel JPEG (7680 x 5120) resized to 2048 wide, every one its
# own cache key, so that each decodes the whole source; then the resident size each second until
# one maintenance period (a minute) and a little more have passed.
#   bench/service/burst.sh [BUILD_DIR] [CLIENTS=15] [AFTER_SECONDS=65] [INI_LINES]
# INI_LINES (e.g. 'MaxPixelsInFlight=0') go into [ImageProcessing] of the service's ini.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
clients=${2:-15}
after=${3:-65}
extra=${4:-}
jobs=${JOBS:-4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target vintor4 mksample bench_service >/dev/null

bench=$build/bench/service/bench_service
work=$(mktemp -d /tmp/vt4burst.XXXXXX)
pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/tools/mksample" "$work/large.jpg" 7680 5120 90
home=$work/home
mkdir -p "$home"
port=$("$bench" freeport)
printf '[Server]\r\nPort=%s\r\n[ImageProcessing]\r\n%s\r\n' "$port" "$extra" > "$home/vintor4.ini"
. "$root/bench/common/service.sh"
start_service "$home" "$port" || exit 1
pid=$svc_pid
sleep 2
echo "cpus: $(nproc); ini [ImageProcessing]: ${extra:-(defaults)}"
"$bench" burst "$port" "$pid" "$work/large.jpg" 'cmd=resize&w=2048' "$clients" "$after"
grep -h '^[0-9:]* # Request' "$home"/LogFiles/*.log | sed 's/: \/.*//' | sort | uniq -c || true
printf 'x\n' >&4
exec 4>&-
wait "$pid" || true
pid=
