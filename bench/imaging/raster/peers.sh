#!/bin/bash
# Side-by-side comparison of vtimg with the peer tools of Debian's packages on two workloads,
# every tool as a whole process on one thread, plus the in-process variants (vtimg --repeat,
# Pillow in a loop). Prints the median wall time, the peak resident memory of each process
# (ru_maxrss of the child, from wait4) and the ratio peer / vtimg (above 1: vtimg is faster).
#
#   bench/imaging/raster/peers.sh [BUILD_DIR] [RUNS]
#
# The inputs are made by our own mksample tool (smooth gradients plus grain, JPEG 4:2:0 q90).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build}
runs=${2:-7}
vtimg=$build/tools/vtimg
mksample=$build/tools/mksample
for t in "$vtimg" "$mksample"; do
  [ -x "$t" ] || { echo "peers.sh: $t is missing; build the vtimg and mksample targets" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$mksample" "$work/photo.jpg" 4000 3000 90
"$mksample" "$work/hd.jpg" 1920 1080 90

export OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 MAGICK_THREAD_LIMIT=1
# ImageMagick 6 itself, not a wrapper that may stand first on PATH.
im=$(command -v convert-im6.q16 || command -v convert)
py=/usr/bin/python3  # Debian's Python with its Pillow

exec "$py" - "$work" "$runs" "$vtimg" "$im" <<'PYEOF'
import os, subprocess, sys, time, statistics

work, runs, vtimg, im = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
P, H, O = f"{work}/photo.jpg", f"{work}/hd.jpg", f"{work}/out.jpg"
py = sys.executable

def run(cmd):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    dt = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(cmd)}\n{err}")
    return dt, ru.ru_maxrss

def measure(cmd, inner=1):
    run(cmd)  # warm the page cache and the dynamic loader
    times, rss = [], 0
    for _ in range(runs):
        dt, m = run(cmd)
        times.append(dt / inner)
        rss = max(rss, m)
    return statistics.median(times), rss

pil = lambda src, size, draft, n: [py, "-c", f"""
import time
from PIL import Image
for _ in range({n}):
    im = Image.open({src!r})
    {"im.draft('RGB', (%d, %d))" % (size[0] * 2, size[1] * 2) if draft else "pass"}
    im = im.convert('RGB').resize({size!r}, Image.BICUBIC)
    im.save({O!r}, quality=90)
"""]

N = 20  # in-process repetitions
workloads = [
    ("thumbnail 4000x3000 -> 200 wide, q90", [
        ("vtimg (no size hint)", [vtimg, "--quality", "90", P, O, "cmd=thumb&w=200"], 1),
        ("vtimg --hint (DCT-scaled decode)", [vtimg, "--hint", "--quality", "90", P, O, "cmd=thumb&w=200"], 1),
        ("vipsthumbnail (always shrinks on load)", ["vipsthumbnail", P, "-s", "200", "-o", O + "[Q=90]"], 1),
        ("ImageMagick convert", [im, P, "-resize", "200x", "-quality", "90", O], 1),
        ("ImageMagick convert -define jpeg:size=400x300", [im, "-define", "jpeg:size=400x300", P, "-resize", "200x", "-quality", "90", O], 1),
        ("GraphicsMagick gm convert", ["gm", "convert", P, "-resize", "200x", "-quality", "90", O], 1),
        ("GraphicsMagick gm convert -size 400x300", ["gm", "convert", "-size", "400x300", P, "-resize", "200x", "-quality", "90", O], 1),
        ("Pillow (process, BICUBIC)", pil(P, (200, 150), False, 1), 1),
        ("Pillow (process, draft + BICUBIC)", pil(P, (200, 150), True, 1), 1),
        ("in-process: vtimg --repeat 20", [vtimg, "--repeat", str(N), "--quality", "90", P, O, "cmd=thumb&w=200"], N),
        ("in-process: vtimg --repeat 20 --hint", [vtimg, "--repeat", str(N), "--hint", "--quality", "90", P, O, "cmd=thumb&w=200"], N),
        ("in-process: Pillow x20 (BICUBIC)", pil(P, (200, 150), False, N), N),
        ("in-process: Pillow x20 (draft + BICUBIC)", pil(P, (200, 150), True, N), N),
    ]),
    ("resize 1920x1080 -> 800 wide, mode 7, q90", [
        ("vtimg (mode 7, no size hint)", [vtimg, "--quality", "90", H, O, "cmd=resize&w=800&itpmode=7"], 1),
        ("vipsthumbnail (shrinks on load)", ["vipsthumbnail", H, "-s", "800", "-o", O + "[Q=90]"], 1),
        ("vips resize (lanczos3, full decode)", ["vips", "resize", H, O + "[Q=90]", str(800 / 1920), "--kernel", "lanczos3"], 1),
        ("ImageMagick convert", [im, H, "-resize", "800x", "-quality", "90", O], 1),
        ("GraphicsMagick gm convert", ["gm", "convert", H, "-resize", "800x", "-quality", "90", O], 1),
        ("Pillow (process, BICUBIC)", pil(H, (800, 450), False, 1), 1),
        ("in-process: vtimg --repeat 20", [vtimg, "--repeat", str(N), "--quality", "90", H, O, "cmd=resize&w=800&itpmode=7"], N),
        ("in-process: Pillow x20 (BICUBIC)", pil(H, (800, 450), False, N), N),
    ]),
]

print(f"one thread each; median of {runs} runs; peak RSS per process (wait4 ru_maxrss)")
print("ratios: peer time / vtimg time, against vtimg without and with the size hint (above 1: vtimg faster)")
for title, cmds in workloads:
    print(f"\n== {title}")
    print(f"{'tool':48} {'ms':>9} {'peak MB':>8} {'/vtimg':>8} {'/vtimg+hint':>11}")
    base = {}
    for name, cmd, inner in cmds:
        t, rss = measure(cmd, inner)
        inproc = name.startswith("in-process")
        if name.startswith(("vtimg", "in-process: vtimg")):
            base.setdefault((inproc, "--hint" in cmd), t)
            r1 = r2 = ""
        else:
            r1 = f"{t / base[(inproc, False)]:8.2f}"
            r2 = f"{t / base[(inproc, True)]:11.2f}" if (inproc, True) in base else ""
        print(f"{name:48} {t * 1000:9.1f} {rss / 1024:8.1f} {r1:>8} {r2:>11}")
PYEOF
