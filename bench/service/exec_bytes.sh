#!/bin/sh
# EXEC from bytes through the whole service against Pillow doing the same from bytes, in one run:
# the 4000 x 3000 JPEG sent in every request (source kind 3) with the lines "cmd=thumb&w=200"
# and "cmd=encode&format=jpg&quality=90", the thumbnail answered as bytes; on the other side a fork pool of
# Pillow workers in draft mode opening the same bytes from memory and encoding into memory.
#  1. both at 1, 4 and 15 clients (workers): req/s, p50, p99 and peak resident memory (the
#     service's VmHWM; the sum of the workers' VmHWM);
#  2. alternating rounds at the largest count, and the ratio of each round.
# RequestLogging is on (the production setting). Everything runs on 127.0.0.1 in a temporary
# folder that is removed at the end.
#   bench/service/exec_bytes.sh [BUILD_DIR] [ROUNDS=3] [SECONDS=8] [CLIENTS=1,4,15]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
rounds=${2:-3}
seconds=${3:-8}
levels=${4:-1,4,15}
jobs=${JOBS:-4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target vintor4 mksample bench_service >/dev/null

. "$root/bench/common/service.sh"
bench=$build/bench/service/bench_service
pool="/usr/bin/python3 $root/bench/service/pillow_pool.py --bytes"
work=$(mktemp -d /tmp/vt4exec.XXXXXX)
svc_pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build/tools/mksample" "$work/big.jpg" 4000 3000 90
echo "picture: big.jpg 4000x3000 $(stat -c %s "$work/big.jpg") bytes; cpus: $(nproc)"
port=$(free_port)
mkdir -p "$work/home"
printf '[Server]\r\nPort=%s\r\nRequestLogging=true\r\n' "$port" > "$work/home/vintor4.ini"
start_service "$work/home" "$port"

echo
echo "== 1. EXEC from bytes at $levels clients, then Pillow from bytes at as many workers, $seconds s each"
"$bench" exec "$port" "$svc_pid" "$work/big.jpg" "$levels" "$seconds" 100000 | tee "$work/exec"
for c in $(echo "$levels" | tr ',' ' '); do
  $pool "$work/big.jpg" "$c" "$seconds" 200 | tee -a "$work/pillow"
done

top=$(echo "$levels" | tr ',' '\n' | sort -n | tail -n1)
echo
echo "== 2. EXEC at $top clients against $top Pillow workers, alternating, $rounds rounds of $seconds s"
: > "$work/versus"
for round in $(seq "$rounds"); do
  ours=$("$bench" exec "$port" "$svc_pid" "$work/big.jpg" "$top" "$seconds" 100000 |
         awk -v c="$top" '$1 == c && NF >= 9 { print $3, $4, $5, $8, $10 }')
  theirs=$($pool "$work/big.jpg" "$top" "$seconds" 200)
  echo "$ours $theirs" | awk '{ printf "  round: vintor4 %s req/s (p50 %s ms, p99 %s ms, VmHWM %s MB, cpu %s ms/req)  pillow %s req/s (p50 %s ms, p99 %s ms, %s MB, cpu %s ms/req)  cpu ratio %.2f  ratio %.2f\n",
                               $1, $2, $3, $4, $5, $11, $14, $17, $22, $25, $25 / $5, $1 / $11 }' | tee -a "$work/versus"
done
printf 'x\n' >&4
exec 4>&-
wait "$svc_pid" || true
svc_pid=

awk -F, '/,BLOB,/ { n++; if ($2 != 0) e++ }
         END { printf "log: %d EXEC requests from bytes, %d failed\n", n, e + 0 }' "$work"/home/LogFiles/*.log

echo
echo "== summary"
sed -n '2,$p' "$work/exec"
cat "$work/pillow"
cat "$work/versus"
awk '{ print $NF }' "$work/versus" | sort -n | awk -v c="$top" '{ r[NR] = $1 } END {
  printf "EXEC from bytes at %d clients against the Pillow pool: median ratio of %d rounds %.2f (goal >= 1.5)\n", c, NR, r[int((NR + 1) / 2)] }'
awk '{ print $(NF - 2) }' "$work/versus" | sort -n | awk '{ r[NR] = $1 } END {
  printf "CPU per request, Pillow / vintor4 (the req/s ratio of an otherwise idle machine): median %.2f\n", r[int((NR + 1) / 2)] }'
