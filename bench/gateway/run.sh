#!/bin/sh
# vt4http against nginx serving the same cached file statically, in one run on 127.0.0.1:
#   static     nginx sends the cached thumbnail as a plain file (/cached/...)
#   behind     nginx with samples/nginx/vintor4-site.conf, vt4http --mode nginx answering with
#              X-Accel-Redirect (/photos/a.jpg?cmd=thumb&w=200)
#   standalone vt4http sending the same thumbnail itself (sendfile)
#   behind_memo, standalone_memo  the same two with the filter's result memo on
#              (ResultMemoSeconds in a front-end ini naming the service's port and cache)
#   behind_micro  samples/nginx/vintor4-microcache.conf in front of the site (on a unix
#              socket), the gateway as in behind (memo off)
# 64 keep-alive clients (wrk -t4 -c64), alternating rounds; requests per second, p50 and p99,
# and each side's ratio to static (goal: at least 0.8).
# BEFORE=/path/to/an/older/vt4http adds behind_memo_before and standalone_memo_before, the memo
# sides run by that binary in the same rounds; GATEWAY_ARGS are added to every vt4http started
# from the build (e.g. "--threads 4").
# Needs nginx, libmicrohttpd-dev, wrk (scripts/setup.sh --bench). Run as root (user www-data).
#   bench/gateway/run.sh [BUILD_DIR] [SECONDS=5] [ROUNDS=3]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
seconds=${2:-5}
rounds=${3:-3}
jobs=${JOBS:-4}

# NO_BUILD=1 measures the build as it stands (e.g. a copy kept from before a change).
[ -n "${NO_BUILD:-}" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
build=$(cd "$build" && pwd)
[ -n "${NO_BUILD:-}" ] || cmake --build "$build" -j"$jobs" --target vintor4 mksample vt4http >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh --bench" >&2; exit 1; }

work=$(mktemp -d /tmp/vt4benchgw.XXXXXX)
chmod 755 "$work"
svc_pid= nginx_pid= behind_pid= alone_pid= behind_memo_pid= alone_memo_pid=
before_behind_pid= before_alone_pid=
gw_args=${GATEWAY_ARGS:-}
cleanup() {
  exec 4>&- 2>/dev/null || true
  for p in $nginx_pid $behind_pid $alone_pid $behind_memo_pid $alone_memo_pid \
           $before_behind_pid $before_alone_pid $svc_pid; do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$root/bench/common/service.sh"

start_photo_service "$work" || exit 1

behind_port=$(free_port); alone_port=$(free_port)
"$build/tools/vt4http" $gw_args --mode nginx --home "$home" --root "$docs" \
  --listen "127.0.0.1:$behind_port" > "$work/behind.log" 2>&1 &
behind_pid=$!
"$build/tools/vt4http" $gw_args --home "$home" --root "$docs" --listen "127.0.0.1:$alone_port" \
  > "$work/alone.log" 2>&1 &
alone_pid=$!
# The memo's own ini: the same service and cache, the memo on.
front=$work/front
mkdir -p "$front"
printf '[Server]\r\nPort=%s\r\nCachePath=%s/Cache\r\n[ImageProcessing]\r\nResultMemoSeconds=300\r\n' \
  "$svc_port" "$home" > "$front/vintor4.ini"
behind_memo_port=$(free_port); alone_memo_port=$(free_port)
"$build/tools/vt4http" $gw_args --mode nginx --home "$front" --cache-folder "$home/Cache" --root "$docs" \
  --listen "127.0.0.1:$behind_memo_port" > "$work/behind_memo.log" 2>&1 &
behind_memo_pid=$!
"$build/tools/vt4http" $gw_args --home "$front" --root "$docs" --listen "127.0.0.1:$alone_memo_port" \
  > "$work/alone_memo.log" 2>&1 &
alone_memo_pid=$!
ports="$behind_port $alone_port $behind_memo_port $alone_memo_port"
if [ -n "${BEFORE:-}" ]; then
  before_behind_port=$(free_port); before_alone_port=$(free_port)
  "$BEFORE" --mode nginx --home "$front" --cache-folder "$home/Cache" --root "$docs" \
    --listen "127.0.0.1:$before_behind_port" > "$work/before_behind.log" 2>&1 &
  before_behind_pid=$!
  "$BEFORE" --home "$front" --root "$docs" --listen "127.0.0.1:$before_alone_port" \
    > "$work/before_alone.log" 2>&1 &
  before_alone_pid=$!
  ports="$ports $before_behind_port $before_alone_port"
fi
for p in $ports; do
  wait_port "$p" || { cat "$work"/*.log >&2; exit 1; }
done

site_port=$(free_port); site_memo_port=$(free_port); static_port=$(free_port)
site_before_port=$(free_port); micro_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
# site LISTEN GATEWAY_PORT UPSTREAM: the sample site, its SITE values filled in.
site() {
  sed -e "s#listen 80;#listen $1;#" -e "s#/srv/vintor4/Cache/#$home/Cache/#" \
      -e "s#/srv/www#$docs#" -e "s#127.0.0.1:8080#127.0.0.1:$2#" \
      -e "s#upstream vt4http #upstream $3 #" -e "s#http://vt4http;#http://$3;#" \
      "$root/samples/nginx/vintor4-site.conf"
}
{
  site "127.0.0.1:$site_port" "$behind_port" vt4http
  site "127.0.0.1:$site_memo_port" "$behind_memo_port" vt4http_memo
  [ -z "${BEFORE:-}" ] || site "127.0.0.1:$site_before_port" "$before_behind_port" vt4http_before
  site "unix:$work/nginx/site.sock" "$behind_port" vt4http_micro
  sed -e "s#listen 80;#listen 127.0.0.1:$micro_port;#" -e "s#/var/lib/nginx/vintor4#$work/nginx/micro#" \
      -e "s#unix:/run/nginx-vintor4.sock#unix:$work/nginx/site.sock#" \
      "$root/samples/nginx/vintor4-microcache.conf"
} > "$work/nginx/site.conf"
cat > "$work/nginx/nginx.conf" <<EOF
user www-data;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  include $work/nginx/site.conf;
  server {
    listen 127.0.0.1:$static_port;
    location /cached/ { alias $home/Cache/; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' > "$work/nginx/console.log" 2>&1 &
nginx_pid=$!
wait_port "$site_port" && wait_port "$site_memo_port" && wait_port "$static_port" &&
  wait_port "$micro_port" &&
  { [ -z "${BEFORE:-}" ] || wait_port "$site_before_port"; } || { cat "$work/nginx/"*.log "$work/nginx/logs/"* >&2; exit 1; }

query="photos/a.jpg?cmd=thumb&w=200"
behind_url="http://127.0.0.1:$site_port/$query"
standalone_url="http://127.0.0.1:$alone_port/$query"
behind_memo_url="http://127.0.0.1:$site_memo_port/$query"
standalone_memo_url="http://127.0.0.1:$alone_memo_port/$query"
behind_micro_url="http://127.0.0.1:$micro_port/$query"
curl -s -o "$work/behind.jpg" "$behind_url"
cached=$(find "$home/Cache" -name '*.jpg' -type f | head -n1)
static_url="http://127.0.0.1:$static_port/cached/${cached#"$home"/Cache/}"
curl -s -o "$work/static.jpg" "$static_url"
sides="static behind behind_memo behind_micro standalone standalone_memo"
if [ -n "${BEFORE:-}" ]; then
  behind_memo_before_url="http://127.0.0.1:$site_before_port/$query"
  standalone_memo_before_url="http://127.0.0.1:$before_alone_port/$query"
  sides="$sides behind_memo_before standalone_memo_before"
fi
for side in $sides; do
  eval "url=\$${side}_url"
  [ "$side" = static ] || curl -s -o "$work/$side.jpg" "$url"
  cmp -s "$work/$side.jpg" "$work/static.jpg" || { echo "$side: the body differs" >&2; exit 1; }
done
echo "cpus: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg); thumbnail $(stat -c %s "$cached") bytes"

# run_wrk URL OUT: requests/s, p50 and p99 in ms, non-2xx count.
run_wrk() {
  wrk -t4 -c64 -d"${seconds}s" --latency "$1" > "$2.raw"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, bad + 0 }' "$2.raw"
}

echo "== cached thumbnail, 64 keep-alive clients (wrk -t4 -c64), $rounds rounds of ${seconds} s"
printf '%-6s %-22s %10s %9s %9s\n' round side "req/s" "p50 ms" "p99 ms"
for side in $sides; do : > "$work/$side.all"; done
r=1
while [ $r -le "$rounds" ]; do
  for side in $sides; do
    eval "url=\$${side}_url"
    line=$(run_wrk "$url" "$work/$side")
    set -- $line
    [ "$4" -eq 0 ] || { echo "$side: $4 answers were not 2xx" >&2; exit 1; }
    printf '%-6s %-22s %10s %9s %9s\n' "$r" "$side" "$1" "$2" "$3"
    echo "$line" >> "$work/$side.all"
  done
  r=$((r + 1))
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
s=$(median "$work/static.all" 1)
printf 'static           median %s req/s, p50 %s ms, p99 %s ms\n' "$s" \
  "$(median "$work/static.all" 2)" "$(median "$work/static.all" 3)"
for side in $sides; do
  [ "$side" != static ] || continue
  m=$(median "$work/$side.all" 1)
  printf '%-22s median %s req/s, p50 %s ms, p99 %s ms, against static: ratio %s (goal 0.8)\n' \
    "$side" "$m" "$(median "$work/$side.all" 2)" "$(median "$work/$side.all" 3)" \
    "$(awk -v a="$m" -v b="$s" 'BEGIN { printf "%.2f", a / b }')"
done
