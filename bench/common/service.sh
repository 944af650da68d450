# Shell pieces the loopback benchmarks share (POSIX sh; source it after setting $build).
# free_port: a free loopback port. wait_port PORT: until it accepts (30 s at most).
# start_service HOME PORT [INI_LINES]: vintor4 -debug in HOME on PORT, its console on fd 4 and
# its pid in $svc_pid; the caller's clean-up closes fd 4 and kills $svc_pid.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  i=0
  until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 300 ] || return 1; sleep 0.1
  done
}
start_service() {
  mkdir -p "$1"
  printf '[Server]\r\nPort=%s\r\n%s' "$2" "${3:-}" > "$1/vintor4.ini"
  mkfifo "$1/console"
  VINTOR4_HOME=$1 "$build/service/vintor4" -debug < "$1/console" > "$1/console.log" 2>&1 4>&- &
  svc_pid=$!
  exec 4> "$1/console"
  wait_port "$2" || { cat "$1/console.log" >&2; return 1; }
}
