#!/usr/bin/python3
"""The driver of peers.sh: runs the tools in rotating turns and prints the figures.

    peers.py WORK ROUNDS VTIMG IMAGEMAGICK_CONVERT [PIN_CPU]
"""
import os
import statistics
import subprocess
import sys
import time

work, rounds, vtimg, im = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
pin = sys.argv[5] if len(sys.argv) > 5 else ""
src, width = os.path.join(work, "photo.jpg"), 200

# Pillow as a whole process, as a user would script it: draft to no less than twice the target.
PILLOW = """
import sys
from PIL import Image
src, out, w = sys.argv[1], sys.argv[2], int(sys.argv[3])
with Image.open(src) as im:
    im.draft("RGB", (2 * w, 2 * w * im.size[1] // im.size[0]))
    im = im.convert("RGB")
    im = im.resize((w, max(1, im.size[1] * w // im.size[0])), Image.LANCZOS)
    im.save(out, "JPEG", quality=90)
"""


def out(name):
    return os.path.join(work, name + ".jpg")


# The peers' size hints ask for what ours decodes to: at least twice the thumbnail's size in both
# directions (the source is 4000 x 3000, the thumbnail 200 x 150).
hint = "%dx%d" % (2 * width, 2 * width * 3000 // 4000)
FLOOR = "djpeg -scale 1/8 (decode only)"
# name, result file, command line
TOOLS = [
    ("vtimg", out("vtimg"), [vtimg, "--quality", "90", src, out("vtimg"), "cmd=thumb&w=%d" % width]),
    ("vipsthumbnail", out("vips"), ["vipsthumbnail", src, "-s", str(width), "-o", out("vips") + "[Q=90]"]),
    ("ImageMagick -define jpeg:size", out("im"),
     [im, "-define", "jpeg:size=" + hint, src, "-resize", "%dx" % width, "-quality", "90", out("im")]),
    ("GraphicsMagick -size", out("gm"),
     ["gm", "convert", "-size", hint, src, "-resize", "%dx" % width, "-quality", "90", out("gm")]),
    ("Pillow draft", out("pil"), ["/usr/bin/python3", "-c", PILLOW, src, out("pil"), str(width)]),
    # Not a peer: libjpeg-turbo's own decoder at the scale vtimg picks, writing a PPM; the
    # whole-process floor for anything built on that library.
    (FLOOR, out("djpeg"), ["djpeg", "-scale", "1/8", "-pnm", "-outfile", out("djpeg"), src]),
]


def run(cmd):
    """Wall time, CPU time (s) and peak RSS (kB) of one whole process."""
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if status != 0:
        raise SystemExit("failed (%d): %s\n%s" % (status, " ".join(cmd), err))
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def main():
    for _, _, cmd in TOOLS:  # the page cache and the dynamic loader's files, once each
        run(cmd)
    walls = {name: [] for name, _, _ in TOOLS}
    cpus = {name: [] for name, _, _ in TOOLS}
    rss = {name: 0 for name, _, _ in TOOLS}
    print("%d rounds, each tool once per round in rotating order; wall ms per round:" % rounds)
    print("       " + "".join("%14s" % name[:13] for name, _, _ in TOOLS))
    for r in range(rounds):
        row = {}
        for k in range(len(TOOLS)):
            name, _, cmd = TOOLS[(k + r) % len(TOOLS)]
            wall, cpu, peak = run(cmd)
            walls[name].append(wall)
            cpus[name].append(cpu)
            rss[name] = max(rss[name], peak)
            row[name] = wall
        print("  %3d  " % (r + 1) + "".join("%14.1f" % (row[n] * 1000) for n, _, _ in TOOLS))
    med = {n: statistics.median(v) for n, v in walls.items()}
    print("\n%-32s %9s %9s %9s %9s %9s %8s" %
          ("tool", "median ms", "best ms", "cpu ms", "peak MB", "out bytes", "/vtimg"))
    for name, result, _ in TOOLS:
        print("%-32s %9.1f %9.1f %9.1f %9.1f %9d %8.2f" %
              (name, med[name] * 1000, min(walls[name]) * 1000,
               statistics.median(cpus[name]) * 1000, rss[name] / 1024, os.path.getsize(result),
               med[name] / med["vtimg"]))
    peers = [n for n, _, _ in TOOLS if n not in ("vtimg", FLOOR)]
    fastest = min(peers, key=lambda n: med[n])
    ratios = sorted(walls["vtimg"][i] / min(walls[n][i] for n in peers) for i in range(rounds))
    print("\nvtimg %.1f ms, fastest peer %s %.1f ms: vtimg takes %.2f x its time "
          "(median of the per-round ratios to that round's fastest peer %.2f; goal <= 0.6)" %
          (med["vtimg"] * 1000, fastest, med[fastest] * 1000, med["vtimg"] / med[fastest],
           ratios[len(ratios) // 2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
