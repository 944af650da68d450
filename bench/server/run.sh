#!/bin/sh
# Runs the request server benchmarks and prints the figures.
#   bench/server/run.sh [BUILD_DIR] [CLIENTS=8,64] [SECONDS=3] [ROUNDS=3]
set -eu
build=${1:-$(dirname "$0")/../../build}
bin=$build/bench/server
clients=${2:-8,64}
seconds=${3:-3}
rounds=${4:-3}

fifo_dir=$(mktemp -d)
trap 'exec 3>&- 4>&- 2>/dev/null || true; [ -n "${ref_pid:-}" ] && kill "$ref_pid" 2>/dev/null; [ -n "${vt4_pid:-}" ] && kill "$vt4_pid" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/ref_in" "$fifo_dir/vt4_in"

# Each server serves until its standard input closes.
"$bin/bench_server_ref" < "$fifo_dir/ref_in" > "$fifo_dir/ref_port" &
ref_pid=$!
exec 3> "$fifo_dir/ref_in"
"$bin/bench_server_vt4" < "$fifo_dir/vt4_in" > "$fifo_dir/vt4_port" &
vt4_pid=$!
exec 4> "$fifo_dir/vt4_in"
for f in ref_port vt4_port; do
  while [ ! -s "$fifo_dir/$f" ]; do sleep 0.1; done
done
ref_port=$(head -n1 "$fifo_dir/ref_port")
vt4_port=$(head -n1 "$fifo_dir/vt4_port")

echo "== throughput: one request per connection, trivial command, loopback"
"$bin/bench_server_load" "$ref_port" "$vt4_port" "$clients" "$seconds" "$rounds"
exec 3>&- 4>&-
wait "$ref_pid" "$vt4_pid" 2>/dev/null || true
ref_pid= vt4_pid=

echo "== memory"
"$bin/bench_server_memory" 10000 100
