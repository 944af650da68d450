#!/bin/sh
# Runs the request server benchmarks and prints the figures: the load client against the
# reference server and the request server side by side (alternating rounds, one run) with the
# default AcceptThreadCount, then the same with two and with six accept threads, then the memory
# figures.
#   bench/server/run.sh [BUILD_DIR] [CLIENTS=8,64] [SECONDS=3] [ROUNDS=3]
set -eu
build=${1:-$(dirname "$0")/../../build}
bin=$build/bench/server
clients=${2:-8,64}
seconds=${3:-3}
rounds=${4:-3}
dir=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# start NAME PROGRAM [ARGS]: starts a server in the background; its port goes to $dir/NAME.
start() {
  name=$1
  shift
  "$@" > "$dir/$name" &
  pids="$pids $!"
  while [ ! -s "$dir/$name" ]; do sleep 0.1; done
}
port() { head -n1 "$dir/$1"; }

start ref "$bin/bench_server_ref"
start vt4 "$bin/bench_server_vt4" 0
start vt4_2 "$bin/bench_server_vt4" 0 2
start vt4_6 "$bin/bench_server_vt4" 0 6

echo "== throughput: one request per connection, trivial command, loopback, default accept threads"
"$bin/bench_server_load" "$(port ref)" "$(port vt4)" "$clients" "$seconds" "$rounds"
echo "== throughput with 2 accept threads"
"$bin/bench_server_load" "$(port ref)" "$(port vt4_2)" 64 "$seconds" "$rounds"
echo "== throughput with 6 accept threads"
"$bin/bench_server_load" "$(port ref)" "$(port vt4_6)" 64 "$seconds" "$rounds"
cleanup
pids=""
trap - EXIT

echo "== memory"
"$bin/bench_server_memory" 10000 100
