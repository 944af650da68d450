#!/bin/sh
# Builds what the service benchmarks need (Release) and prints their figures:
#  1. GET hits on one cached result, the service against the reference server of bench/server,
#     alternating rounds in one run, 64 clients, with RequestLogging on (the production setting)
#     and, on a second service, off;
#  2. GET misses, a 4000 x 3000 JPEG to a 200-pixel thumbnail through the whole service, at 1, 4
#     and 15 clients, with the service's peak resident memory and CPU time per request;
#  3. the same thumbnail by a fork pool of Pillow workers in draft mode (python3-pil), as many
#     workers as the largest client count, in rounds alternating with the service's misses at
#     that count, and the ratio of each round: of req/s, and of CPU per request (the req/s ratio
#     the two would reach on a machine that nobody else is using).
# bench/service/exec_bytes.sh makes the same comparison for EXEC with the picture sent as bytes.
# Everything runs on 127.0.0.1 in a temporary folder that is removed at the end.
#   [ACCEPT_THREADS=N] [HITS_ONLY=1] [NO_BUILD=1] [BASELINE=BUILD_DIR] bench/service/run.sh [BUILD_DIR] [HIT_SECONDS=3] [ROUNDS=3] [MISS_SECONDS=8] [MISS_CLIENTS=1,4,15]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
hit_seconds=${2:-3}
rounds=${3:-3}
miss_seconds=${4:-8}
miss_clients=${5:-1,4,15}
jobs=${JOBS:-6}
accept=${ACCEPT_THREADS:-}  # AcceptThreadCount of the services under test; unset: the default

# NO_BUILD=1 measures the build as it stands (e.g. a copy kept from before a change).
[ -n "${NO_BUILD:-}" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
[ -n "${NO_BUILD:-}" ] || cmake --build "$build" -j"$jobs" --target vintor4 mksample bench_service bench_server_ref >/dev/null

bench=$build/bench/service/bench_service
work=$(mktemp -d /tmp/vt4bench.XXXXXX)
ref_pid= on_pid= off_pid= base_pid=
cleanup() {
  exec 4>&- 5>&- 6>&- 2>/dev/null || true
  for p in $ref_pid $on_pid $off_pid $base_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# start_service NAME LOGGING FD [PROGRAM]: a vintor4 -debug (PROGRAM, by default this build's)
# in $work/NAME whose console is fifo FD; sets NAME_port and NAME_pid.
start_service() {
  home=$work/$1
  mkdir -p "$home"
  port=$("$bench" freeport)
  printf '[Server]\r\nPort=%s\r\nRequestLogging=%s\r\n' "$port" "$2" > "$home/vintor4.ini"
  [ -z "$accept" ] || printf 'AcceptThreadCount=%s\r\n' "$accept" >> "$home/vintor4.ini"
  mkfifo "$home/console"
  VINTOR4_HOME=$home "${4:-$build/service/vintor4}" -debug < "$home/console" > "$home/console.log" 2>&1 4>&- 5>&- 6>&- &
  pid=$!
  eval "exec $3> \"\$home/console\""
  if ! "$bench" waitport "$port" 30; then
    echo "vintor4 in $home did not start:" >&2
    cat "$home/console.log" >&2
    exit 1
  fi
  eval "${1}_port=$port ${1}_pid=$pid"
}

# stop_service NAME FD: types x on the console and waits for the exit.
stop_service() {
  eval "pid=\${${1}_pid}"
  printf 'x\n' >&"$2"
  eval "exec $2>&-"
  wait "$pid" || true
  eval "${1}_pid="
}

"$build/tools/mksample" "$work/hit.jpg" 1600 1200 90
"$build/tools/mksample" "$work/big.jpg" 4000 3000 90
echo "pictures: hit.jpg 1600x1200 $(stat -c %s "$work/hit.jpg") bytes, big.jpg 4000x3000 $(stat -c %s "$work/big.jpg") bytes"
echo "cpus: $(nproc), vintor4 WorkThreadCount default (0 = one per processor), AcceptThreadCount=${accept:-default}"

# The reference serves until it is terminated.
"$build/bench/server/bench_server_ref" > "$work/ref_port" &
ref_pid=$!
while [ ! -s "$work/ref_port" ]; do sleep 0.1; done
ref_port=$(head -n1 "$work/ref_port")

start_service on true 4
start_service off false 5
# BASELINE=DIR: a build kept from before a change (its service/vintor4), logging on, measured in
# rounds alternating with this build's.
services="on off"
if [ -n "${BASELINE:-}" ]; then
  start_service base true 6 "$BASELINE/service/vintor4"
  services="on off base"
fi

hit_query='cmd=thumb&w=120'
for s in $services; do
  eval "port=\${${s}_port}"
  "$build/tools/vt4req" --port "$port" get "$work/hit.jpg" "$hit_query" > "$work/prime_$s"
  "$build/tools/vt4req" --port "$port" get "$work/hit.jpg" "$hit_query" >> "$work/prime_$s"
done
echo "cached result: $(tail -n1 "$work/prime_on")"

echo
echo "== 1. cache hits, one request per connection, 64 clients, ${rounds} rounds of ${hit_seconds} s per peer"
echo "-- RequestLogging=true (production)"
"$bench" hits "$ref_port" "$on_port" "$work/hit.jpg" "$hit_query" 64 "$hit_seconds" "$rounds" | tee "$work/hits_on"
echo "-- RequestLogging=false"
"$bench" hits "$ref_port" "$off_port" "$work/hit.jpg" "$hit_query" 64 "$hit_seconds" "$rounds" | tee "$work/hits_off"
if [ -n "$base_pid" ]; then
  echo "-- RequestLogging=true, this build and the baseline $BASELINE, one round each in turn"
  for round in $(seq "$rounds"); do
    for s in on base; do
      eval "port=\${${s}_port}"
      "$bench" hits "$ref_port" "$port" "$work/hit.jpg" "$hit_query" 64 "$hit_seconds" 1 |
        sed -n "s/^hits/$s round $round/p" | tee -a "$work/hits_versus"
    done
  done
  stop_service base 6
fi
stop_service off 5
kill "$ref_pid" 2>/dev/null || true
wait "$ref_pid" 2>/dev/null || true
ref_pid=
if [ -n "${HITS_ONLY:-}" ]; then
  stop_service on 4
  exit 0
fi

echo
echo "== 2. cache misses, RequestLogging=true, one request per connection"
"$bench" misses "$on_port" "$on_pid" "$work/big.jpg" "$miss_clients" "$miss_seconds" 4000 | tee "$work/misses"

# Side by side in alternating rounds, as the machine's other load comes and goes.
pool=$(echo "$miss_clients" | tr ',' '\n' | sort -n | tail -n1)
echo
echo "== 3. misses at $pool clients against a fork pool of $pool Pillow workers (draft mode), ${rounds} rounds of ${miss_seconds} s"
: > "$work/versus"
for round in $(seq "$rounds"); do
  ours=$("$bench" misses "$on_port" "$on_pid" "$work/big.jpg" "$pool" "$miss_seconds" 100000 "r$round" |
         awk -v c="$pool" '$1 == c && NF >= 9 { print $3, $4, $5, $10 }')
  theirs=$(/usr/bin/python3 "$root/bench/service/pillow_pool.py" "$work/big.jpg" "$pool" "$miss_seconds" 200)
  echo "$ours $theirs" | awk '{ printf "  round: vintor4 %s req/s (p50 %s ms, p99 %s ms, cpu %s ms/req)  pillow %s req/s (p50 %s ms, p99 %s ms, cpu %s ms/req)  cpu ratio %.2f  ratio %.2f\n",
                               $1, $2, $3, $4, $10, $13, $16, $24, $24 / $4, $1 / $10 }' | tee -a "$work/versus"
done
stop_service on 4

# The log tells whether every miss request really missed.
awk -F, '/cmd=thumb&w=200&n=/ { n++; if ($(NF-1) == 1) h++; if ($2 != 0) e++ }
         END { printf "log: %d thumbnail requests, %d of them hits, %d failed\n", n, h + 0, e + 0 }' \
  "$work"/on/LogFiles/*.log
echo "results in the cache: $(find "$work/on/Cache" -type f -name '*.jpg' | wc -l)"

echo
echo "== summary"
grep '^hits' "$work/hits_on" | sed 's/^hits/hits (logging on) /'
grep '^hits' "$work/hits_off" | sed 's/^hits/hits (logging off)/'
sed -n '2,$p' "$work/misses"
cat "$work/versus"
awk '{ print $NF }' "$work/versus" | sort -n | awk -v c="$pool" '{ r[NR] = $1 } END {
  printf "misses at %d clients against the Pillow pool: median ratio of %d rounds %.2f\n", c, NR, r[int((NR + 1) / 2)] }'
awk '{ print $(NF - 2) }' "$work/versus" | sort -n | awk '{ r[NR] = $1 } END {
  printf "CPU per request, Pillow / vintor4 (the req/s ratio of an otherwise idle machine): median %.2f\n", r[int((NR + 1) / 2)] }'
