#!/bin/sh
# mod_vintor4 in Apache httpd against the same Apache serving the same file statically, in one
# run on 127.0.0.1 (event MPM, no access log):
#  1. a cached thumbnail through the module (/photos/a.jpg?cmd=thumb&w=200) against that cached
#     file as a plain static file (/cached/...), 32 keep-alive clients (wrk), alternating rounds;
#     requests per second, p50 and p99 latency for both and their ratio (goal: at least 0.8).
#     The module runs twice: with the service's vintor4.ini (result memo off, the default) and
#     in a second, identical Apache over a front-end ini that turns ResultMemoSeconds on;
#  2. first (uncached) requests: the time a browser waits for a new thumbnail through Apache,
#     against the same work asked of the service directly over its own protocol.
# Needs apache2, apache2-dev, wrk (scripts/setup.sh --bench). Run as root (User www-data).
#   bench/isapi/run.sh [BUILD_DIR] [SECONDS=5] [ROUNDS=3] [MISSES=20]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-perf}
seconds=${2:-5}
rounds=${3:-3}
misses=${4:-20}
jobs=${JOBS:-4}

# NO_BUILD=1 measures the build as it stands (e.g. a copy kept from before a change).
[ -n "${NO_BUILD:-}" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
build=$(cd "$build" && pwd)
[ -n "${NO_BUILD:-}" ] || cmake --build "$build" -j"$jobs" --target vintor4 mksample mod_vintor4 >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh --bench" >&2; exit 1; }

work=$(mktemp -d /tmp/vt4benchisapi.XXXXXX)
chmod 755 "$work"
svc_pid= httpd_pid= memo_httpd_pid=
cleanup() {
  exec 4>&- 2>/dev/null || true
  [ -n "$httpd_pid" ] && kill "$httpd_pid" 2>/dev/null || true
  [ -n "$memo_httpd_pid" ] && kill "$memo_httpd_pid" 2>/dev/null || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$root/bench/common/service.sh"

start_photo_service "$work" || exit 1

modules=$(apxs -q LIBEXECDIR)
# write_conf DIR PORT: an event-MPM Apache with the module, the photos and the cache as /cached/.
write_conf() {
  mkdir -p "$1"
  cat > "$1/httpd.conf" <<EOF
ServerRoot $1
Listen 127.0.0.1:$2
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule mime_module $modules/mod_mime.so
LoadModule alias_module $modules/mod_alias.so
LoadModule vintor4_module $build/isapi/mod_vintor4.so
StartServers 2
ServerLimit 4
ThreadsPerChild 32
MaxRequestWorkers 128
MaxKeepAliveRequests 0
User www-data
Group www-data
ServerName 127.0.0.1
PidFile $1/httpd.pid
DefaultRuntimeDir $1
ErrorLog $1/error.log
LogLevel warn
TypesConfig /etc/mime.types
DocumentRoot $docs
Alias /cached/ $home/Cache/
<Directory />
  Require all denied
</Directory>
<Directory $docs>
  Require all granted
</Directory>
<Directory $home/Cache>
  Require all granted
</Directory>
EOF
}
# The memo's own ini: the same service and cache, the memo on.
front=$work/front
mkdir -p "$front"
printf '[Server]\r\nPort=%s\r\nCachePath=%s/Cache\r\n[ImageProcessing]\r\nResultMemoSeconds=300\r\n' \
  "$svc_port" "$home" > "$front/vintor4.ini"
chmod 755 "$front"; chmod 644 "$front/vintor4.ini"
http_port=$(free_port); memo_port=$(free_port)
write_conf "$work/apache" "$http_port"
write_conf "$work/apache-memo" "$memo_port"
VINTOR4_HOME=$home apache2 -d "$work/apache" -f "$work/apache/httpd.conf" -DFOREGROUND \
  > "$work/apache/console.log" 2>&1 &
httpd_pid=$!
VINTOR4_HOME=$front apache2 -d "$work/apache-memo" -f "$work/apache-memo/httpd.conf" -DFOREGROUND \
  > "$work/apache-memo/console.log" 2>&1 &
memo_httpd_pid=$!
wait_port "$http_port" && wait_port "$memo_port" ||
  { cat "$work"/apache*/console.log "$work"/apache*/error.log >&2; exit 1; }
sleep 0.5

base=http://127.0.0.1:$http_port
module_url="$base/photos/a.jpg?cmd=thumb&w=200"
memo_url="http://127.0.0.1:$memo_port/photos/a.jpg?cmd=thumb&w=200"
curl -s -o "$work/module.jpg" "$module_url"
cached=$(find "$home/Cache" -name '*.jpg' -type f | head -n1)
static_url="$base/cached/${cached#"$home"/Cache/}"
curl -s -o "$work/static.jpg" "$static_url"
curl -s -o "$work/memo.jpg" "$memo_url"
cmp -s "$work/module.jpg" "$work/static.jpg" && cmp -s "$work/memo.jpg" "$work/static.jpg" ||
  { echo "module, memo and static bodies differ" >&2; exit 1; }
echo "cpus: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg); thumbnail $(stat -c %s "$cached") bytes from a 1600x1200 JPEG"
echo "module: $module_url (memo off)"
echo "memo:   $memo_url (ResultMemoSeconds=300)"
echo "static: $static_url"

# CPU seconds (user + system) used so far by the service and by all Apache processes.
cpu_of() {
  for p in "$@"; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.3f", t / hz }'
}
httpd_pids() {
  for p in $httpd_pid $memo_httpd_pid; do echo "$p"; pgrep -P "$p" || true; done
}

# run_wrk URL OUT: requests/s, p50 and p99 in ms, non-2xx count, then the CPU microseconds per
# request spent in Apache and in the service, on one line.
run_wrk() {
  a0=$(cpu_of $(httpd_pids)); s0=$(cpu_of "$svc_pid")
  wrk -t4 -c32 -d"${seconds}s" --latency "$1" > "$2.raw"
  a1=$(cpu_of $(httpd_pids)); s1=$(cpu_of "$svc_pid")
  awk -v a0="$a0" -v a1="$a1" -v s0="$s0" -v s1="$s1" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    /requests in/ { n = $1 }
    END { printf "%.0f %.3f %.3f %d %.1f %.1f\n", rps, p50, p99, bad + 0,
                 (a1 - a0) * 1e6 / n, (s1 - s0) * 1e6 / n }' "$2.raw"
}

echo
echo "== 1. cached thumbnail, 32 keep-alive clients (wrk -t4 -c32), $rounds rounds of ${seconds} s each"
printf '%-7s %-7s %10s %9s %9s %14s %16s\n' round side "req/s" "p50 ms" "p99 ms" \
  "Apache us/req" "service us/req"
: > "$work/static.all"; : > "$work/module.all"; : > "$work/memo.all"
r=1
while [ $r -le "$rounds" ]; do
  for side in static module memo; do
    eval "url=\$${side}_url"
    line=$(run_wrk "$url" "$work/$side")
    set -- $line
    [ "$4" -eq 0 ] || { echo "$side: $4 answers were not 2xx" >&2; exit 1; }
    printf '%-7s %-7s %10s %9s %9s %14s %16s\n' "$r" "$side" "$1" "$2" "$3" "$5" "$6"
    echo "$line" >> "$work/$side.all"
  done
  r=$((r + 1))
done
median() { sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
s_rps=$(median "$work/static.all" 1); m_rps=$(median "$work/module.all" 1)
s_p50=$(median "$work/static.all" 2); m_p50=$(median "$work/module.all" 2)
s_p99=$(median "$work/static.all" 3); m_p99=$(median "$work/module.all" 3)
o_rps=$(median "$work/memo.all" 1); o_p50=$(median "$work/memo.all" 2); o_p99=$(median "$work/memo.all" 3)

echo
echo "== 2. first requests: $misses new thumbnails through Apache and $misses asked of the service directly"
python3 - "$http_port" "$svc_port" "$docs/photos/a.jpg" "$misses" > "$work/first" <<'PY'
import http.client, socket, statistics, struct, sys, time
http_port, svc_port, photo, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def u16z(s):
    return s.encode("utf-16-le") + b"\0\0"

def direct(query):
    body = u16z(photo) + u16z(query) + u16z("")
    head = b"VT4\0" + struct.pack("<i", 400) + "GET".encode("utf-16-le").ljust(24, b"\0")
    msg = head + struct.pack("<i", len(body)) + body
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", svc_port))
    s.sendall(msg)
    data = b""
    while len(data) < 12 or len(data) < 12 + struct.unpack("<i", data[8:12])[0]:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    assert struct.unpack("<i", data[4:8])[0] == 0, "service failed"
    return time.perf_counter() - t

def through_apache(query):
    t = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", http_port)
    c.request("GET", "/photos/a.jpg?" + query)
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 200
    return time.perf_counter() - t

a, d = [], []
for i in range(n):  # alternate, each a size never asked before: every one is a miss
    a.append(through_apache(f"cmd=thumb&w={300 + 2 * i}"))
    d.append(direct(f"cmd=thumb&w={301 + 2 * i}"))
ma, md = statistics.median(a) * 1000, statistics.median(d) * 1000
print(f"apache {ma:.2f}")
print(f"direct {md:.2f}")
print(f"overhead {ma - md:.2f}")
PY
first_apache=$(awk '$1 == "apache" { print $2 }' "$work/first")
first_direct=$(awk '$1 == "direct" { print $2 }' "$work/first")
first_over=$(awk '$1 == "overhead" { print $2 }' "$work/first")
log_ms=$(awk -F, '/cmd=thumb&w=3[0-9][0-9]/ && $(NF-1) == 0 { print $NF }' "$home"/LogFiles/*.log |
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
printf 'median first request: through Apache %s ms, service directly %s ms (its log: %s ms)\n' \
  "$first_apache" "$first_direct" "$log_ms"

echo
echo "== summary"
printf 'static  %s req/s  p50 %s ms  p99 %s ms\n' "$s_rps" "$s_p50" "$s_p99"
printf 'module  %s req/s  p50 %s ms  p99 %s ms  (memo off)\n' "$m_rps" "$m_p50" "$m_p99"
printf 'memo    %s req/s  p50 %s ms  p99 %s ms  (ResultMemoSeconds=300)\n' "$o_rps" "$o_p50" "$o_p99"
awk -v m="$m_rps" -v s="$s_rps" 'BEGIN { printf "module/static throughput, memo off: %.2f (goal >= 0.80)\n", m / s }'
awk -v m="$o_rps" -v s="$s_rps" 'BEGIN { printf "module/static throughput, memo on:  %.2f (goal >= 0.80)\n", m / s }'
printf 'first request overhead over the service: %s ms (goal <= 2 ms)\n' "$first_over"
grep -q "exit signal" "$work"/apache*/error.log && { echo "an Apache child crashed" >&2; exit 1; }
exit 0
