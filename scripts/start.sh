#!/usr/bin/env bash
# Fresh Debian 12 machine to a running service: install, build, make ./home, start
# `vintor4 -debug` in it (type x and Enter to stop). HOME_DIR=... picks another home. The demo
# runs from this terminal as you; installed (`vintor4 -install`) it runs as the account vintor4.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh release
# The scripting component for the system python3 (import vintor4).
bash scripts/install-python.sh "$root/build"
home=$(bash scripts/make-home.sh "${HOME_DIR:-$root/home}" "$root/build")
echo "vintor4 home: $home (port 19985)"
VINTOR4_HOME="$home" exec "$root/build/service/vintor4" -debug
