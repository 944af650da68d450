#!/usr/bin/env bash
# Installs the scripting component for the system python3 from a build folder:
#   PREFIX/lib/vintor4/   libvintorcom4.so, libvt4com.so, vintorcom4.tlb
#   PREFIX/bin/vt4regsvr  the registration tool
#   the package vintor4 in the site folder of each python (libvt4com.so copied beside it)
# and registers the component machine-wide (/etc/vintor4/registry, or $VINTOR4_REGISTRY).
# Usage: scripts/install-python.sh [BUILD_DIR=build] [PREFIX=/usr/local]
#        PYTHONS="/usr/bin/python3 ..." picks the interpreters (default: the system python3)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
prefix=${2:-/usr/local}
lib=$prefix/lib/vintor4
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"

for f in component/libvintorcom4.so component/libvt4com.so component/vintorcom4.tlb tools/vt4regsvr; do
  [[ -e "$build/$f" ]] || { echo "install-python: $build/$f is missing; build first" >&2; exit 1; }
done
$SUDO install -d -m 0755 "$lib" "$prefix/bin"
$SUDO install -m 0755 "$build/component/libvintorcom4.so" "$build/component/libvt4com.so" "$lib/"
$SUDO install -m 0644 "$build/component/vintorcom4.tlb" "$lib/"
$SUDO install -m 0755 "$build/tools/vt4regsvr" "$prefix/bin/vt4regsvr"

pythons=${PYTHONS:-$( [[ -x /usr/bin/python3 ]] && echo /usr/bin/python3 || command -v python3 )}
for py in $pythons; do
  site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  $SUDO install -d -m 0755 "$site/vintor4"
  $SUDO install -m 0644 "$root"/component/python/vintor4/*.py "$site/vintor4/"
  $SUDO install -m 0755 "$build/component/libvt4com.so" "$site/vintor4/"
  echo "vintor4 for $py in $site/vintor4"
done

# Registration names the installed library, so it stays valid when the build folder goes.
$SUDO env ${VINTOR4_REGISTRY:+VINTOR4_REGISTRY="$VINTOR4_REGISTRY"} \
  "$prefix/bin/vt4regsvr" /s "$lib/libvintorcom4.so"
echo "Vintor4.Image registered: $lib/libvintorcom4.so"
