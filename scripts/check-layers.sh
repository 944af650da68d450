#!/usr/bin/env bash
# Fails when a source file includes a header from a folder that is not below its own in
# layers.txt. Usage: scripts/check-layers.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
exec python3 - "$root" <<'PY'
import os, re, sys
root = sys.argv[1]
order, side = {}, {}
for line in open(os.path.join(root, "layers.txt"), encoding="utf-8"):
    line = line.split("#", 1)[0].split()
    if not line:
        continue
    order[line[0]] = len(order)
    side[line[0]] = line[1]

def allowed(src, dst):
    if src == dst:
        return True
    if dst not in order:
        return True  # not one of our folders (tests/, system headers with quotes)
    if order[dst] > order[src]:
        return False
    return side[dst] in ("shared", side[src]) or side[src] == "top"

include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
bad = 0
for top in order:
    for dirpath, dirs, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith((".h", ".cpp", ".cc", ".inc", ".c")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, text in enumerate(f, 1):
                    m = include.match(text)
                    if m and not allowed(top, m.group(1)):
                        print(f"{os.path.relpath(path, root)}:{n}: {top} ({side[top]}) may not "
                              f"include {m.group(1)}/ ({side[m.group(1)]}, higher or other side)")
                        bad += 1
if bad:
    print(f"{bad} include(s) run against the layers of layers.txt")
    sys.exit(1)
print(f"layers: {len(order)} folders, every include runs downwards")
PY
