#!/usr/bin/env bash
# The layer check passes on the tree and fails on an include that runs upwards or across sides.
set -euo pipefail
src=$1
check=$src/scripts/check-layers.sh
bash "$check" "$src" >/dev/null || { echo "tree fails the layer check"; bash "$check" "$src"; exit 1; }

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cp "$src/layers.txt" "$tmp/"
mkdir -p "$tmp/platform" "$tmp/imaging" "$tmp/handlers" "$tmp/client" "$tmp/tools" "$tmp/tests"
echo '#include "platform/text.h"' > "$tmp/imaging/ok.cpp"
echo '#include "handlers/image_commands.h"' > "$tmp/tools/ok.cpp"
echo '#include "imaging/image.h"' > "$tmp/tests/ok.cpp"
bash "$check" "$tmp" >/dev/null || { echo "a downward include was refused"; exit 1; }

expect_fail() {  # folder file include
  echo "#include \"$3\"" > "$tmp/$1/$2"
  if bash "$check" "$tmp" >/dev/null; then echo "not caught: $1/$2 includes $3"; exit 1; fi
  rm "$tmp/$1/$2"
}
expect_fail platform up.cpp "imaging/image.h"        # upwards
expect_fail imaging up.h "handlers/image_commands.h"   # upwards, in a header
expect_fail client across.cpp "imaging/image.h"       # the client side never sees the server's
echo "layer check: ok"
