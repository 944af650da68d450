#!/bin/sh
# EXEC thumbnail throughput of one service against three behind HAProxy
# (samples/haproxy/vintor4.cfg), each service pinned to its own third of CPUS cores (CpuMask),
# the single one to the first third: the ratio shows how far the layout scales (goal 2.5).
#   bench/gateway/scaleout.sh [BUILD_DIR] [SECONDS=5] [CLIENTS=24] [CPUS=12]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
seconds=${2:-5}
clients=${3:-24}
cpus=${4:-12}
third=$((cpus / 3))
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
build=$(cd "$build" && pwd)
cmake --build "$build" -j"${JOBS:-4}" --target vintor4 mksample vt4_scaleout_bench >/dev/null

work=$(mktemp -d /tmp/vt4benchscale.XXXXXX)
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
. "$root/bench/common/service.sh"
# start_node N MASK: a service in its own home, pinned to MASK; its port in $node_port.
start_node() {
  home=$work/node$1
  mkdir -p "$home"
  node_port=$(free_port)
  printf '[Server]\r\nPort=%s\r\nWorkThreadCount=%s\r\nCpuMask=%s\r\n' "$node_port" "$third" "$2" \
    > "$home/vintor4.ini"
  mkfifo "$home/console"
  VINTOR4_HOME=$home taskset "$(printf '0x%x' "$2")" "$build/service/vintor4" -debug \
    < "$home/console" > "$home/console.log" 2>&1 &
  pids="$pids $!"
  sleep 3600 > "$home/console" &
  pids="$pids $!"
  wait_port "$node_port" || { cat "$home/console.log" >&2; exit 1; }
}
mask_of() { echo $(( ((1 << third) - 1) << ($1 * third) )); }

"$build/tools/mksample" "$work/photo.jpg" 1600 1200 90
start_node 0 "$(mask_of 0)"; p0=$node_port
start_node 1 "$(mask_of 0)"; p1=$node_port
start_node 2 "$(mask_of 1)"; p2=$node_port
start_node 3 "$(mask_of 2)"; p3=$node_port
exec_port=$(free_port); get_port=$(free_port)
sed -e "s/127.0.0.1:19986/127.0.0.1:$exec_port/" -e "s/127.0.0.1:19985/127.0.0.1:$get_port/" \
    -e "s/127.0.0.1:19991/127.0.0.1:$p1/" -e "s/127.0.0.1:19992/127.0.0.1:$p2/" \
    -e "s/127.0.0.1:19993/127.0.0.1:$p3/" "$root/samples/haproxy/vintor4.cfg" > "$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
pids="$pids $!"
wait_port "$exec_port" || { cat "$work/haproxy.log" >&2; exit 1; }
echo "cpus: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg); $third cores and workers per service, $clients clients"
one=$("$build/bench/gateway/vt4_scaleout_bench" "$p0" "$work/photo.jpg" "$clients" "$seconds")
echo "one service:            $one"
three=$("$build/bench/gateway/vt4_scaleout_bench" "$exec_port" "$work/photo.jpg" "$clients" "$seconds")
echo "three behind HAProxy:   $three"
awk -v a="${three%% *}" -v b="${one%% *}" 'BEGIN { printf "ratio %.2f (goal 2.5)\n", a / b }'
