#!/usr/bin/env bash
# Installs mod_vintor4 the Debian way: the module into Apache's module folder and vintor4.load
# into mods-available, so that `a2enmod vintor4` and a restart are all that is left. With a
# home (-h DIR or VINTOR4_HOME), Apache's envvars also get `export VINTOR4_HOME=DIR`, so the
# module reads that home's vintor4.ini; without one it reads vintor4.ini beside the module.
# Usage: scripts/install-apache.sh [-h HOME] [BUILD_DIR]
#   APACHE_MODULES=... APACHE_CONFDIR=... install elsewhere (default: apxs -q LIBEXECDIR and
#   /etc/apache2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
home=${VINTOR4_HOME:-}
if [[ "${1:-}" == "-h" ]]; then
  home=${2:?-h needs a folder}
  shift 2
fi
build=${1:-$root/build}
module="$build/isapi/mod_vintor4.so"
if [[ ! -f "$module" ]]; then
  echo "no $module: build first (cmake --build $build --target mod_vintor4)" >&2
  exit 1
fi
modules=${APACHE_MODULES:-$(apxs -q LIBEXECDIR)}
confdir=${APACHE_CONFDIR:-/etc/apache2}
mkdir -p "$modules" "$confdir/mods-available"

install -m 0644 "$module" "$modules/mod_vintor4.so"
cat > "$confdir/mods-available/vintor4.load.new" <<EOF
# Processed images from vintor4: /photos/a.jpg?cmd=thumb&w=120 (see samples/apache/).
LoadModule vintor4_module $modules/mod_vintor4.so
EOF
mv "$confdir/mods-available/vintor4.load.new" "$confdir/mods-available/vintor4.load"
echo "installed $modules/mod_vintor4.so and $confdir/mods-available/vintor4.load"

if [[ -n "$home" ]]; then
  home=$(cd "$home" && pwd)
  envvars="$confdir/envvars"
  marker="# vintor4: the home whose vintor4.ini mod_vintor4 reads"
  touch "$envvars"
  # One marked line, replaced on every install.
  grep -v -F -e "$marker" -e "export VINTOR4_HOME=" "$envvars" > "$envvars.new" || true
  printf '%s\nexport VINTOR4_HOME=%q\n' "$marker" "$home" >> "$envvars.new"
  cat "$envvars.new" > "$envvars"
  rm -f "$envvars.new"
  echo "$envvars: VINTOR4_HOME=$home"
fi
echo "now: a2enmod vintor4 && systemctl restart apache2"
