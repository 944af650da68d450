#!/bin/bash
# What vtimg pays before and around its work, as whole processes in one run: `vtimg --list` (start,
# the command registry, printing), the 4000 x 3000 JPEG -> 200-pixel thumbnail of peers.sh, and a
# 640 x 480 thumbnail with a text line (the text libraries opened on first use), next to a
# program that does nothing, linked with nothing but the C library (the floor of any process
# here). With a second vtimg (OTHER, for example an older build), every job also runs with it,
# in the same rounds, and the table gives its median over ours. Prints the libraries each
# vtimg maps at start (ldd) and the medians and best times of every job.
#   bench/vtimg/startup.sh [BUILD_DIR] [OTHER_VTIMG] [ROUNDS=41]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
other=${2:-}
rounds=${3:-41}
for t in "$build/tools/vtimg" "$build/tools/mksample"; do
  [ -x "$t" ] || { echo "startup.sh: $t is missing; build the vtimg and mksample targets" >&2; exit 2; }
done
work=$(mktemp -d /tmp/vt4startup.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/tools/mksample" "$work/photo.jpg" 4000 3000 90
"$build/tools/mksample" "$work/small.jpg" 640 480 90
printf 'int main(void) { return 0; }\n' > "$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"
/usr/bin/python3 - "$work" "$rounds" "$build/tools/vtimg" "$other" <<'PY'
import os, statistics, subprocess, sys, time
work, rounds, ours, other = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
vtimgs = [("vtimg", ours)] + ([("other", other)] if other else [])
for name, path in vtimgs:
    libs = [l for l in subprocess.run(["ldd", path], capture_output=True, text=True).stdout.splitlines() if l.strip()]
    print("%-6s %s: %d libraries at start" % (name, path, len(libs)))
jobs = [("empty process", None, [os.path.join(work, "empty")])]
for name, path in vtimgs:
    jobs += [
        ("--list", name, [path, "--list"]),
        ("thumb 4000x3000", name, [path, "--quality", "90", os.path.join(work, "photo.jpg"),
                                   os.path.join(work, name + "-thumb.jpg"), "cmd=thumb&w=200"]),
        ("thumb + text", name, [path, os.path.join(work, "small.jpg"), os.path.join(work, name + "-text.png"),
                                "cmd=thumb&w=320", "cmd=text&text=Hello&fontsize=20"]),
    ]
def run(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0
for _, _, cmd in jobs:
    run(cmd)  # page cache, loader cache
walls = {i: [] for i in range(len(jobs))}
for r in range(rounds):
    for k in range(len(jobs)):
        i = (k + r) % len(jobs)
        walls[i].append(run(jobs[i][2]))
med = {i: statistics.median(v) for i, v in walls.items()}
print("\n%d rounds, each job once per round in rotating order\n" % rounds)
print("%-18s %-6s %10s %9s %9s" % ("job", "vtimg", "median ms", "best ms", "other/us"))
for i, (job, name, _) in enumerate(jobs):
    ratio = ""
    if name == "other":
        ours_i = next(j for j, (jb, n, _) in enumerate(jobs) if jb == job and n == "vtimg")
        ratio = "%9.2f" % (med[i] / med[ours_i])
    print("%-18s %-6s %10.2f %9.2f %9s" % (job, name or "-", med[i] * 1000, min(walls[i]) * 1000, ratio))
PY
