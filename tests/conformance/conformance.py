#!/usr/bin/python3
"""Decoder conformance: third-party test images against a peer decoder.

Fetches the test suites that Debian's source packages carry (never kept in git; cached under
~/.cache/vintor4-conformance), decodes every image file in them with our engine (the
vt4_decode tool) and with Pillow, and prints per format how many agree, differ, are refused
by either side, crash or hang, and the highest peak memory of our decoder. Every JPEG is also
decoded at 1/8 scale, as a thumbnail loads it, against Pillow's draft mode at that scale (the
row jpeg-1/8). The fuzzers' seeds and the regression fixtures run through the same checks.

  conformance.py --decoder BUILD/tests/conformance/vt4_decode [--short] [--list-differences]

--short takes a fixed subset (every 8th file of each package, in name order) and is what CI
runs; exit code 77 means the package mirror could not be reached (nothing was checked).
Exit code 1: a crash, a hang, a file above the memory bound, or no file checked at all.
"""
import argparse
import concurrent.futures
import glob
import hashlib
import io
import os
import re
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Binary package (whose version apt knows without source indexes) -> its source package.
PACKAGES = [
    ("python3-pil", "pillow"),
    ("libpng16-16", "libpng1.6"),
    ("libjpeg62-turbo", "libjpeg-turbo"),
    ("libtiff6", "tiff"),
    ("libgif7", "giflib"),
    ("libgdk-pixbuf-2.0-0", "gdk-pixbuf"),
    ("libgd3", "libgd2"),
]
MAGIC = [
    (b"\xff\xd8\xff", "jpeg"),
    (b"\x89PNG\r\n\x1a\n", "png"),
    (b"GIF87a", "gif"),
    (b"GIF89a", "gif"),
    (b"BM", "bmp"),
    (b"II*\0", "tiff"),
    (b"MM\0*", "tiff"),
    (b"II+\0", "tiff"),
    (b"MM\0+", "tiff"),
]
EIGHTH = "jpeg-1/8"  # the row of JPEGs decoded at 1/8
MAX_MEMBER = 64 << 20
TIMEOUT = 20  # seconds per decode: more is a hang
# Peak memory of one decode: above 100 MB is a fault unless the picture's own bitmap (4 bytes a
# pixel, the working format) needs it, with a fixed margin for the decoder.
MEMORY_BOUND_KB = 100 * 1024
MARGIN_KB = 16 * 1024


def sniff(head):
    for magic, fmt in MAGIC:
        if head.startswith(magic):
            return fmt
    return None


# ---- fetching ------------------------------------------------------------------------------

MIRRORS = []  # --mirror: used instead of the apt sources


def mirrors():
    """The http(s) URIs of the configured apt sources, in the order apt lists them."""
    if MIRRORS:
        return MIRRORS
    uris = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        if not os.path.isfile(path) or not (path.endswith(".list") or path.endswith(".sources")):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                m = re.match(r"^URIs:\s*(.+)$", line) or re.match(r"^deb(?:-src)?\s+(?:\[[^]]*\]\s+)?(\S+)", line)
                if not m:
                    continue
                for uri in m.group(1).split():
                    if uri.startswith(("http://", "https://")) and uri.rstrip("/") not in uris:
                        uris.append(uri.rstrip("/"))
    return uris


def source_versions(binary):
    """The source package and the versions apt knows for a binary package, newest first (the
    orig tarballs, which hold the test files, are shared by all revisions of one release)."""
    out = subprocess.run(["apt-cache", "show", binary], capture_output=True, text=True).stdout
    src, versions = None, []
    for record in out.split("\n\n"):
        ver = None
        for line in record.splitlines():
            if line.startswith("Source:"):
                m = re.match(r"Source:\s*(\S+)(?:\s*\((\S+)\))?", line)
                src, ver = m.group(1), m.group(2) or ver
            elif line.startswith("Version:") and ver is None:
                ver = line.split(":", 1)[1].strip()
        if ver:
            ver = re.sub(r"^\d+:", "", ver)  # file names carry no epoch
            if ver not in versions:
                versions.append(ver)
    return versions


def fetch(url, timeout=30):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def find_dsc(source, version):
    prefix = source[:4] if source.startswith("lib") else source[0]
    name = f"{source}_{version}.dsc"
    for base in mirrors():
        for pool in ("pool/main", "pool/updates/main"):
            url = f"{base}/{pool}/{prefix}/{source}/{name}"
            try:
                return url.rsplit("/", 1)[0], fetch(url, timeout=10).decode("utf-8", "replace")
            except Exception:
                continue
    return None, None


def dsc_files(dsc):
    """(name, size, sha256) of the files a .dsc lists."""
    files, on = [], False
    for line in dsc.splitlines():
        if line.startswith("Checksums-Sha256:"):
            on = True
            continue
        if on:
            if not line.startswith(" "):
                break
            sha, size, name = line.split()
            files.append((name, int(size), sha))
    return files


def safe_name(member):
    parts = [p for p in member.split("/") if p not in ("", ".")]
    if not parts or any(p == ".." for p in parts):
        return None
    return "/".join(parts[1:] if len(parts) > 1 else parts)  # drop the top folder


def extract_images(tar_bytes, dest):
    """Writes every regular member that starts like an image file under dest; returns the count."""
    n = 0
    with tarfile.open(fileobj=io.BytesIO(tar_bytes), mode="r:*") as tar:
        for m in tar:
            if not m.isfile() or m.size > MAX_MEMBER or m.size < 2:
                continue
            name = safe_name(m.name)
            if not name:
                continue
            data = tar.extractfile(m).read()
            if not sniff(data[:16]):
                continue
            path = os.path.join(dest, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            n += 1
    return n


def prepare(cache, log):
    """The folders of extracted images per source package; None when no mirror answered."""
    corpora, reached = [], False
    for binary, source in PACKAGES:
        versions = source_versions(binary)
        if not versions:
            log(f"  {source}: no version known to apt, skipped")
            continue
        done = [v for v in versions if os.path.exists(
            os.path.join(cache, f"{source}_{v}", ".complete"))]
        if done:
            corpora.append((source, os.path.join(cache, f"{source}_{done[0]}", "files")))
            log(f"  {source} {done[0]}: cached")
            reached = True
            continue
        base = dsc = None
        for version in versions:
            base, dsc = find_dsc(source, version)
            if dsc is not None:
                break
        if dsc is None:
            log(f"  {source} {' '.join(versions)}: not found on the mirrors")
            continue
        folder = os.path.join(cache, f"{source}_{version}")
        stamp = os.path.join(folder, ".complete")
        reached = True
        count = 0
        try:
            for name, size, sha in dsc_files(dsc):
                if ".orig" not in name or not re.search(r"\.tar\.(gz|xz|bz2)$", name):
                    continue
                data = fetch(f"{base}/{name}", timeout=300)
                if len(data) != size or hashlib.sha256(data).hexdigest() != sha:
                    raise RuntimeError(f"{name}: checksum differs from the .dsc")
                count += extract_images(data, os.path.join(folder, "files"))
        except Exception as e:  # a broken download is retried next time
            log(f"  {source} {version}: {e}")
            continue
        open(stamp, "w").close()
        log(f"  {source} {version}: {count} image files")
        corpora.append((source, os.path.join(folder, "files")))
    return corpora if reached else None


def fuzz_corpus(tmp):
    """The fuzzers' seeds of the five image formats and the regression fixtures."""
    out = os.path.join(tmp, "seeds")
    subprocess.run([sys.executable, os.path.join(ROOT, "fuzz", "make_seeds.py"), out],
                   check=True, capture_output=True)
    folder = os.path.join(tmp, "fuzz")
    os.makedirs(folder, exist_ok=True)
    for fmt in ("jpeg", "png", "gif", "bmp", "tiff"):
        for p in glob.glob(os.path.join(out, f"fuzz_{fmt}", "*")):
            os.link(p, os.path.join(folder, f"{fmt}_{os.path.basename(p)}"))
    for p in glob.glob(os.path.join(ROOT, "tests", "fuzz_regressions", "fixtures", "*")):
        os.symlink(p, os.path.join(folder, "fixture_" + os.path.basename(p)))
    return folder


# ---- decoding ------------------------------------------------------------------------------

class Ours:
    def __init__(self, tool):
        self.tool = tool
        self.readers = {}  # PNG path -> (the fast reader took it, it agrees with libpng's)

    def decode(self, path, eighth=False):
        """(outcome, detail, image bytes or None, (w, h), peak KB, seconds)."""
        start = time.monotonic()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen([self.tool] + (["--eighth"] if eighth else []) + [path],
                                 stdout=out, stderr=err,
                                 start_new_session=True)
            timer = threading.Timer(TIMEOUT, lambda: os.killpg(p.pid, signal.SIGKILL))
            timer.start()
            _, status, _ = os.wait4(p.pid, 0)
            hung = not timer.is_alive()
            timer.cancel()
            p.returncode = 0
            secs = time.monotonic() - start
            err.seek(0)
            err_text = err.read()
            m = re.search(rb"PEAK (\d+)", err_text)
            peak = int(m.group(1)) if m else 0
            m = re.search(rb"PNG READERS (\w+) (\w+)", err_text)
            if m:
                self.readers[path] = (m.group(1) == b"fast", m.group(2) == b"same")
            if b"SANITIZED" in err_text:
                peak = 0  # a sanitizer build's memory says nothing of the decoders
            # A sanitizer build reports a fault on standard error and exits.
            sanitizer = re.search(rb"ERROR: \w+Sanitizer|runtime error:", err_text)
            if hung:
                return "hang", f"> {TIMEOUT} s", None, None, peak, secs
            if os.WIFSIGNALED(status) or sanitizer:
                what = sanitizer.group(0).decode() if sanitizer else f"signal {os.WTERMSIG(status)}"
                return "crash", what, None, None, peak, secs
            out.seek(0)
            data = out.read()
        head, _, body = data.partition(b"\n")
        words = head.split()
        if os.WEXITSTATUS(status) == 0 and len(words) == 3 and words[0] == b"OK":
            w, h = int(words[1]), int(words[2])
            if len(body) == w * h * 4:
                return "ok", "", body, (w, h), peak, secs
        return "refused", head.decode(errors="replace"), None, None, peak, secs


PEER_SCRIPT = r'''
import sys, struct, warnings
warnings.simplefilter("ignore")
from PIL import Image, ImageCms, ImageFile
Image.MAX_IMAGE_PIXELS = 100000000
lab_to_srgb = None
def rgba(path, eighth):
    global lab_to_srgb
    im = Image.open(path)
    if eighth and im.format in ("JPEG", "MPO"):
        # Draft mode picks libjpeg's largest scale that keeps at least this size: 1/8.
        w, h = im.size
        im.draft(im.mode, (max(1, w // 8), max(1, h // 8)))
    im.load()  # turns a TIFF upright by its orientation tag
    if im.mode == "LAB":
        if lab_to_srgb is None:
            # Without precalculation: the 8-bit lookup grid is several levels off in dark tones.
            lab_to_srgb = ImageCms.buildTransform(ImageCms.createProfile("LAB"),
                                                  ImageCms.createProfile("sRGB"), "LAB", "RGB",
                                                  flags=ImageCms.FLAGS["NOTPRECALC"])
        im = ImageCms.applyTransform(im, lab_to_srgb)
    if im.mode in ("I", "I;16", "I;16B", "I;16L", "I;16N"):
        # 16-bit grey: Pillow's own conversion clips at 255 instead of scaling.
        wide = im.convert("I")
        grey = wide.point(lambda v: v * (1 / 257.0)).convert("L")
        if "transparency" in im.info:
            t = im.info["transparency"]
            alpha = Image.new("L", im.size)
            alpha.putdata([0 if v == t else 255 for v in wide.getdata()])
            grey = grey.convert("RGBA")
            grey.putalpha(alpha)
        im = grey
    elif im.mode == "F":
        raise ValueError("float samples")
    return im.convert("RGBA")
out = sys.stdout.buffer
for line in sys.stdin:
    flag, _, path = line.rstrip("\n").partition("\t")
    try:
        im = rgba(path, flag == "eighth")
        data = im.tobytes()
        head = ("OK %d %d\n" % im.size).encode()
    except Exception as e:
        data = b""
        head = ("ERR %s: %s" % (type(e).__name__, str(e)[:80])).replace("\n", " ").encode() + b"\n"
    out.write(struct.pack("<II", len(head), len(data)) + head + data)
    out.flush()
'''


class Peer:
    """One Pillow process answering paths from stdin; restarted when it dies or hangs."""

    def __init__(self):
        self.p = None

    def start(self):
        self.p = subprocess.Popen(["/usr/bin/python3", "-c", PEER_SCRIPT], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def decode(self, path, eighth=False):
        if self.p is None or self.p.poll() is not None:
            self.start()
        result = {}

        def ask():
            self.p.stdin.write((("eighth" if eighth else "full") + "\t" + path + "\n").encode())
            self.p.stdin.flush()
            n = self.p.stdout.read(8)
            hl, dl = struct.unpack("<II", n)
            result["head"] = self.p.stdout.read(hl).decode(errors="replace").strip()
            result["data"] = self.p.stdout.read(dl)

        t = threading.Thread(target=ask, daemon=True)
        t.start()
        t.join(TIMEOUT)
        if t.is_alive() or "head" not in result:
            self.p.kill()
            self.p.wait()
            self.p = None
            return "hang" if t.is_alive() else "crash", None, None
        words = result["head"].split()
        if words[:1] == ["OK"]:
            return "ok", result["data"], (int(words[1]), int(words[2]))
        return "refused", result["head"], None


TOLERANCE = 3  # largest channel difference that still agrees


def compare(ours, size_ours, peer, size_peer):
    """(agrees, detail, largest difference): premultiplied RGBA, at most TOLERANCE apart."""
    from PIL import Image, ImageChops, ImageStat
    if size_ours != size_peer:
        return False, f"size {size_ours} vs {size_peer}", None
    a = Image.frombytes("RGBA", size_ours, ours, "raw", "BGRA").convert("RGBa")
    b = Image.frombytes("RGBA", size_peer, peer).convert("RGBa")
    diff = ImageChops.difference(a, b)
    worst = max(hi for _, hi in diff.getextrema())
    mean = sum(ImageStat.Stat(diff).mean) / 4
    return worst <= TOLERANCE, f"max {worst} mean {mean:.2f}", worst


# ---- the run -------------------------------------------------------------------------------

def files_of(folder):
    out = []
    for dirpath, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(dirpath, n)
            if os.path.isfile(p):
                out.append(p)
    return sorted(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", required=True, help="the vt4_decode tool")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/vintor4-conformance"))
    ap.add_argument("--short", action="store_true", help="a fixed subset: every 8th file")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--list-differences", action="store_true")
    ap.add_argument("--mirror", action="append", default=[],
                    help="a Debian mirror URL to use instead of the apt sources")
    args = ap.parse_args()
    MIRRORS.extend(m.rstrip("/") for m in args.mirror)

    log = lambda s: print(s, flush=True)
    os.makedirs(args.cache, exist_ok=True)
    log("corpora:")
    corpora = prepare(args.cache, log)
    if corpora is None:
        log("SKIP: no package mirror could be reached; nothing was checked")
        return 77
    with tempfile.TemporaryDirectory(prefix="vt4conf-") as tmp:
        corpora.append(("fuzz seeds", fuzz_corpus(tmp)))
        return check(corpora, args, log)


def check(corpora, args, log):
    """Decodes every file of the corpora on both sides and prints the table; the exit code."""

    jobs = []
    for source, folder in corpora:
        files = files_of(folder)
        if args.short:
            files = files[::8]
        for f in files:
            with open(f, "rb") as fh:
                fmt = sniff(fh.read(16)) or "other"
            jobs.append((source, folder, f, fmt))
            if fmt == "jpeg":  # again at 1/8, as a thumbnail loads it, against Pillow's draft
                jobs.append((source, folder, f, EIGHTH))

    ours = Ours(args.decoder)
    peers = [Peer() for _ in range(args.jobs)]
    free = list(peers)
    lock = threading.Lock()

    def run(job):
        source, folder, path, fmt = job
        with lock:
            peer = free.pop()
        try:
            o = ours.decode(path, fmt == EIGHTH)
            pr = peer.decode(path, fmt == EIGHTH)
        finally:
            with lock:
                free.append(peer)
        return job, o, pr

    rows = {}
    notes = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as ex:
        for job, o, pr in ex.map(run, jobs):
            source, folder, path, fmt = job
            rel = f"{source}:{os.path.relpath(path, folder)}"
            r = rows.setdefault(fmt, dict(files=0, agree=0, differ=0, ours_only=0, peer_only=0,
                                          both_refuse=0, crash=0, hang=0, peer_fail=0,
                                          over_100mb=0, peak=0, peak_file="",
                                          slowest=0.0, exact=0))
            r["files"] += 1
            outcome, detail, body, size, peak, secs = o
            if peak > r["peak"]:
                r["peak"], r["peak_file"] = peak, rel
            r["slowest"] = max(r["slowest"], secs)
            bitmap_kb = size[0] * size[1] * 4 // 1024 if size else 0
            if peak > MEMORY_BOUND_KB:
                r["over_100mb"] += 1
                if peak > bitmap_kb + MARGIN_KB:
                    notes.append(f"MEMORY {rel}: {peak // 1024} MB")
                else:
                    notes.append(f"large {rel}: {peak // 1024} MB for a "
                                 f"{bitmap_kb // 1024} MB bitmap ({size[0]} x {size[1]})")
            if outcome in ("crash", "hang"):
                r[outcome] += 1
                notes.append(f"{outcome.upper()} {rel}: {detail}")
                continue
            p_outcome, p_data, p_size = pr
            if p_outcome in ("crash", "hang"):
                r["peer_fail"] += 1
                p_outcome = "refused"
            if outcome == "ok" and p_outcome == "ok":
                same, how, worst = compare(body, size, p_data, p_size)
                r["agree" if same else "differ"] += 1
                r["exact"] += worst == 0
                if not same:
                    notes.append(f"differ {rel}: {how}")
            elif outcome == "ok":
                r["ours_only"] += 1
                notes.append(f"peer refuses {rel}: {p_data}")
            elif p_outcome == "ok":
                r["peer_only"] += 1
                notes.append(f"we refuse {rel}: {detail}")
            else:
                r["both_refuse"] += 1

    cols = ["files", "agree", "differ", "ours_only", "peer_only", "both_refuse", "crash", "hang",
            "peer_fail", "over_100mb"]
    log("")
    log("format | " + " | ".join(cols) + " | peak MB | slowest s | peak file")
    log("---|" + "---|" * len(cols) + "---|---|---")
    total = {c: 0 for c in cols}
    for fmt in sorted(rows):
        r = rows[fmt]
        for c in cols:
            total[c] += r[c]
        log(f"{fmt} | " + " | ".join(str(r[c]) for c in cols) +
            f" | {r['peak'] / 1024:.1f} | {r['slowest']:.2f} | {r['peak_file']}")
    log("all | " + " | ".join(str(total[c]) for c in cols) + " | | |")
    log("(ours_only: we decode, Pillow refuses; peer_only: Pillow decodes, we refuse; "
        "peer_fail: Pillow crashed or hung; over_100mb: our peak above 100 MB)")
    log(f"(agree: every channel within {TOLERANCE} of Pillow's; {EIGHTH}: every JPEG again at "
        "1/8 scale, as a thumbnail loads it, against Pillow's draft mode at the same scale)")
    if EIGHTH in rows:
        r = rows[EIGHTH]
        log(f"{EIGHTH}: {r['exact']} of {r['agree'] + r['differ']} compared agree exactly")
    if args.list_differences:
        log("")
        for n in sorted(notes):
            log(n)
    if ours.readers:
        taken = [p for p, (fast, _) in ours.readers.items() if fast]
        log(f"png: the fast row reader took {len(taken)} of {len(ours.readers)} files; "
            "every file compared with libpng's rows, status, pixels and metadata")
    notes += [f"READERS {p}: the fast PNG reader and libpng's differ"
              for p, (_, same) in sorted(ours.readers.items()) if not same]
    bad = [n for n in notes if n.startswith(("CRASH", "HANG", "MEMORY", "READERS"))]
    if not args.list_differences:
        for n in bad + [n for n in notes if n.startswith("large")]:
            log(n)
    return 1 if bad or total["files"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
