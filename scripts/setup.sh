#!/usr/bin/env bash
# Installs everything the project needs on Debian 12. The one place that installs packages.
# Usage: scripts/setup.sh [--bench]   (--bench adds the peer tools the benchmarks compare with)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libtiff-dev libexif-dev
  libpango1.0-dev libcairo2-dev libfontconfig-dev libfreetype-dev libharfbuzz-dev
  fonts-liberation fonts-nanum fonts-noto-cjk
  libpugixml-dev nlohmann-json3-dev libssl-dev uuid-dev libpam0g-dev libpam-modules libacl1-dev acl
  apache2 apache2-dev chromium
  libmicrohttpd-dev nginx python3-prometheus-client haproxy
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  systemd python3 curl procps psmisc iproute2
  locales python3-pil
  libwebp-dev libavif-dev liblcms2-dev liblcms2-utils
  libturbojpeg0-dev libjpeg-turbo-progs libdeflate-dev
)
BENCH_PACKAGES=(libvips-tools imagemagick graphicsmagick wrk hyperfine webp libavif-bin)

want=("${PACKAGES[@]}")
if [[ "${1:-}" == "--bench" ]]; then want+=("${BENCH_PACKAGES[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Our PAM service, used to check the passwords of impersonation accounts.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f /etc/pam.d/vintor4 ] || ! cmp -s "$root/impersonation/pam/vintor4" /etc/pam.d/vintor4; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO install -m 0644 "$root/impersonation/pam/vintor4" /etc/pam.d/vintor4
fi
