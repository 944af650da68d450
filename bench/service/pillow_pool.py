#!/usr/bin/python3
"""The peer of the service's miss benchmark: a fork pool of Pillow workers making the same
thumbnail (JPEG source, draft mode, 200 pixels wide, JPEG quality 90 written to a file) as fast
as they can, each request a fresh open of the source. With --bytes, the peer of EXEC from bytes:
the source's bytes are read once before the workers fork, each request opens them from memory
and writes its JPEG into memory.

    pillow_pool.py [--bytes] SOURCE.jpg [WORKERS=15] [SECONDS=8] [WIDTH=200]

Prints one line: workers, requests, req/s, p50 and p99 in ms, the pool's peak resident
memory (the sum of the workers' VmHWM) in MB and the workers' CPU time per request.
"""
import io
import multiprocessing
import os
import sys
import tempfile
import time

from PIL import Image

SOURCE_BYTES = None  # --bytes: the source file's content, shared with the forked workers


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def worker(args):
    source, width, deadline, out_dir = args
    out = os.path.join(out_dir, "t%d.jpg" % os.getpid())
    times = []
    cpu = time.process_time()
    while True:
        start = time.perf_counter()
        if start >= deadline:
            break
        with Image.open(io.BytesIO(SOURCE_BYTES) if SOURCE_BYTES else source) as im:
            # Draft mode: libjpeg's DCT scaling to no less than twice the target, as ours.
            im.draft("RGB", (2 * width, 2 * width * im.size[1] // im.size[0]))
            im = im.convert("RGB")
            height = max(1, im.size[1] * width // im.size[0])
            im = im.resize((width, height), Image.LANCZOS)
            im.save(io.BytesIO() if SOURCE_BYTES else out, "JPEG", quality=90)
        times.append(time.perf_counter() - start)
    return times, status_kb("VmHWM"), time.process_time() - cpu


def main():
    global SOURCE_BYTES
    args = sys.argv[1:]
    if args and args[0] == "--bytes":
        args = args[1:]
        with open(args[0], "rb") as f:
            SOURCE_BYTES = f.read()
    source = args[0]
    workers = int(args[1]) if len(args) > 1 else 15
    seconds = float(args[2]) if len(args) > 2 else 8.0
    width = int(args[3]) if len(args) > 3 else 200
    with tempfile.TemporaryDirectory(prefix="pillowpool") as out_dir:
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(workers) as pool:
            pool.map(worker, [(source, width, 0, out_dir)] * workers)  # fork the workers first
            start = time.perf_counter()
            deadline = start + seconds
            results = pool.map(worker, [(source, width, deadline, out_dir)] * workers)
            elapsed = time.perf_counter() - start
    times = sorted(t for r in results for t in r[0])
    if not times:
        print("pillow: no requests")
        return 1
    p50 = times[len(times) // 2] * 1000
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000
    hwm = sum(r[1] for r in results) / 1024
    cpu_ms = sum(r[2] for r in results) * 1000 / len(times)
    print("pillow %3d workers %8d requests %10.2f req/s  p50 %6.1f ms  p99 %6.1f ms  "
          "peak RSS (sum) %7.1f MB  cpu %6.1f ms/req" %
          (workers, len(times), len(times) / elapsed, p50, p99, hwm, cpu_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
