#!/usr/bin/env bash
# Fresh Debian 12 machine to a running service: install, build, make ./home, start
# `vintor4 -debug` in it (type x and Enter to stop). HOME_DIR=... picks another home.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh release
home=$(bash scripts/make-home.sh "${HOME_DIR:-$root/home}" "$root/build")
echo "vintor4 home: $home (port 19985)"
VINTOR4_HOME="$home" exec "$root/build/service/vintor4" -debug
