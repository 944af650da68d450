# Shell pieces the loopback benchmarks share (POSIX sh; source it after setting $build).
# free_port: a free loopback port. wait_port PORT: until it accepts (30 s at most).
# start_service HOME PORT: vintor4 -debug in HOME on PORT (a vintor4.ini naming only the port is
# written when HOME has none), its console on fd 4 and its pid in $svc_pid; the caller's clean-up
# closes fd 4 and kills $svc_pid.
# start_photo_service WORK: a home in WORK/home and a document root WORK/www holding
# photos/a.jpg (1600 x 1200), the service started there on $svc_port, its results readable by
# www-data (the ACL sitegrant gives an installed home).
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
  [ -f "$1/vintor4.ini" ] || printf '[Server]\r\nPort=%s\r\n' "$2" > "$1/vintor4.ini"
  mkfifo "$1/console"
  VINTOR4_HOME=$1 "$build/service/vintor4" -debug < "$1/console" > "$1/console.log" 2>&1 4>&- &
  svc_pid=$!
  exec 4> "$1/console"
  wait_port "$2" || { cat "$1/console.log" >&2; return 1; }
}
start_photo_service() {
  home=$1/home
  docs=$1/www
  mkdir -p "$home" "$docs/photos"
  svc_port=$(free_port)
  "$build/tools/mksample" "$docs/photos/a.jpg" 1600 1200 90
  start_service "$home" "$svc_port" || return 1
  setfacl -R -m u:www-data:rX -m d:u:www-data:rX "$home/Cache"
}
