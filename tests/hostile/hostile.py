#!/usr/bin/env python3
"""Hostile input against the real vintor4 service, as a local attacker would send it.

Each check starts the service built in BUILD (`vintor4 -debug`) in a throw-away home on a
loopback port of its own, sends its requests over the binary protocol and looks at the
replies, the files and the daily log. Exit status 1 when any check fails.

  hostile.py [--build DIR] [--source DIR] [--short] [CHECK ...]

--short runs the floods with fewer packets (CI); the full form sends 20,000 of each.
Checks that need root (an impersonation account) are skipped without it.
"""
import argparse
import os
import pwd
import random
import secrets
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- the wire protocol ----------------------------------------------------------------------

MAGIC = b"VT4\0"


def u16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def header(command, body_length, version=400):
    name = command.encode("utf-16-le")[:22].ljust(24, b"\0")
    return MAGIC + struct.pack("<i", version) + name + struct.pack("<i", body_length)


def get_request(path, query="", agent=""):
    body = u16z(path) + u16z(query) + u16z(agent)
    return header("GET", len(body)) + body


def exec_request(kind, data, commands, parameter=""):
    body = struct.pack("<hI", kind, len(data)) + data + u16z(parameter) + u16z(commands)
    return header("EXEC", len(body)) + body


def path_data(path):
    return u16z(path)


# ---- the service ------------------------------------------------------------------------------


def free_port():
    """A free loopback port below the ephemeral range, so that no client connection of a test
    running beside this one can take it while the service restarts on it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    low = low if low > 2048 else 32768
    for _ in range(200):
        port = random.randrange(1024, low)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """vintor4 -debug in a private home; stopped and removed by close()."""

    def __init__(self, build, ini="", env=None):
        self.build = build
        self.home = tempfile.mkdtemp(prefix="vt4hostile")
        os.chmod(self.home, 0o755)
        self.port = free_port()
        self.ini_base = "[Server]\r\nPort=%d\r\nWorkThreadCount=4\r\n" % self.port
        self.write("vintor4.ini", self.ini_base + ini)
        self.env = dict(os.environ, VINTOR4_HOME=self.home, **(env or {}))
        self.proc = None
        self.photo = self.path("pictures/photo.jpg")
        self.picture(self.photo, 320, 240)

    def path(self, relative):
        return os.path.join(self.home, relative)

    def write(self, relative, text, mode="w"):
        p = self.path(relative)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, mode) as f:
            f.write(text)
        return p

    def picture(self, path, width, height):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([os.path.join(self.build, "tools/mksample"), path, str(width), str(height)],
                       check=True, stdout=subprocess.DEVNULL)

    def start(self):
        console = open(self.path("console.log"), "ab")
        self.proc = subprocess.Popen([os.path.join(self.build, "service/vintor4"), "-debug"],
                                     stdin=subprocess.PIPE, stdout=console, stderr=console,
                                     env=self.env)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.proc = None
                log = self.read("console.log")
                self.close()
                raise RuntimeError("vintor4 ended at start: " + log)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.02)
        # Never leave a service (or its home) behind when the check gives up on it.
        log = self.read("console.log")
        self.kill()
        self.close()
        raise RuntimeError("vintor4 does not answer on port %d: %s" % (self.port, log))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"x\n")
                self.proc.stdin.flush()
                self.proc.wait(30)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def read(self, relative):
        try:
            with open(self.path(relative), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self):
        lines = []
        folder = self.path("LogFiles")
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read().decode("utf-8", "replace").lstrip("\ufeff")
            lines += [l.rstrip("\r") for l in text.split("\n") if l]
        return lines

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def send(self, request, timeout=60):
        """One exchange: (code, body) or (None, b"") when the service did not answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(request)
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
        if len(data) < 12 or data[:4] != MAGIC:
            return None, b""
        code, length = struct.unpack("<ii", data[4:12])
        return code, data[12:12 + max(length, 0)]

    def get(self, path, query="", timeout=60):
        return self.send(get_request(path, query), timeout)[0]

    def exec_path(self, path, commands, timeout=60):
        return self.send(exec_request(1, path_data(path), commands), timeout)[0]


# ---- checks -----------------------------------------------------------------------------------

CHECKS = []


def check(name, root=False):
    def register(fn):
        CHECKS.append((name, fn, root))
        return fn
    return register


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


@check("saves")
def saves(args):
    """Saves through a link or outside SaveFolders are refused and the target is untouched."""
    s = Service(args.build, "[ImageProcessing]\r\nSaveFolders=saved\r\n").start()
    try:
        saved, outside = s.path("saved"), s.path("outside")
        os.makedirs(saved)
        os.makedirs(outside)
        victim = s.write("outside/victim.png", "precious")
        os.chmod(victim, 0o600)
        os.symlink(victim, saved + "/link.png")
        os.symlink(outside, saved + "/out")
        cases = [(saved + "/ok.png", 0), (saved + "/link.png", 212),
                 (saved + "/out/x.png", 212), (outside + "/y.png", 212),
                 ("/etc/vt4-hostile.png", 212), ("saved/rel.png", 212)]
        for path, want in cases:
            got = s.exec_path(s.photo, "cmd=gray\ncmd=encode&path=" + path)
            expect(got == want, "save to %s answered %s, not %s" % (path, got, want))
        expect(open(victim).read() == "precious", "the link's target was written")
        expect(os.path.islink(saved + "/link.png"), "the link was replaced")
        for made in (outside + "/x.png", outside + "/y.png", "/etc/vt4-hostile.png"):
            expect(not os.path.exists(made), made + " was made")
        expect(sum("# Save refused" in l for l in s.log_lines()) == 5, "refusals not logged")
    finally:
        s.close()


@check("impersonation", root=True)
def impersonation(args):
    """A wrong password refuses the protected file, and no cached copy is served later."""
    user = "vt4h%d%s" % (os.getpid(), secrets.token_hex(3))
    password = "Pw-" + secrets.token_hex(8)
    subprocess.run(["useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", user],
                   check=True)
    s = None
    try:
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (user, password)).encode(), check=True)
        s = Service(args.build, env={"VINTOR4_PAM_DIR": os.path.join(args.source,
                                                                      "impersonation/pam")})
        secret = s.path("private/secret.jpg")
        s.picture(secret, 200, 100)
        os.chmod(s.path("private"), 0o755)
        os.chmod(secret, 0o600)  # root's alone
        s.start()
        expect(s.get(secret, "cmd=thumb&w=50") == 0, "the service could not read it itself")
        cached = sum(len(f) for _, _, f in os.walk(s.path("Cache")))
        s.write("vintor4.ini", s.ini_base + "[Impersonation]\r\nImpersonate0=/private/;%s;wrong-%s"
                "\r\n" % (user, password))
        code = None
        for _ in range(200):  # until the watcher has read the entry
            code = s.get(secret, "cmd=thumb&w=50")
            if code != 0:
                break
            time.sleep(0.05)
        expect(code == 102, "a wrong password answered %s, not 102" % code)
        expect(s.get(secret, "cmd=thumb&w=50") == 102, "the cached copy was served")
        expect(s.exec_path(secret, "cmd=encode&format=png") == 210, "EXEC read it as the service")
        expect(sum(len(f) for _, _, f in os.walk(s.path("Cache"))) == cached, "a result was cached")
        lines = s.log_lines()
        expect(any("# LogonUser error: 1326" in l for l in lines), "the failed logon is not logged")
        expect(any("# Impersonation failed" in l for l in lines), "the refusal is not logged")
        expect(not any(password in l for l in lines), "the password reached the log")
    finally:
        if s:
            s.close()
        subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)


@check("fifo")
def fifo(args):
    """A FIFO, a device or a folder as source answers as a missing file at once."""
    s = Service(args.build).start()
    try:
        pipe = s.path("pictures/pipe.jpg")
        os.mkfifo(pipe)
        results = []

        def one(path):
            results.append((path, s.get(path, "cmd=thumb&w=20", timeout=10)))
        # More than the service's workers: one blocked open() each would stop it.
        threads = [threading.Thread(target=one, args=(p,))
                   for p in [pipe] * 16 + ["/dev/zero", s.path("pictures"), "pictures/photo.jpg"]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for path, code in results:
            expect(code == 102, "%s answered %s, not 102" % (path, code))
        expect(s.exec_path(pipe, "cmd=encode&format=png", timeout=10) == 210, "EXEC of a FIFO")
        expect(s.get(s.photo, "cmd=thumb&w=20") == 0, "the service stopped answering")
    finally:
        s.close()


@check("bounds")
def bounds(args):
    """resize 2048 x 2048 and eight rotations is refused within the pixel budget; oil paint
    with a huge radius is stopped by the time limit."""
    # No time limit for the first part: a slow (sanitizer) build must meet the budget first, and
    # the client waits as long (beside other heavy tests such a build took over 60 s).
    s = Service(args.build, "[ImageProcessing]\r\nMaxRequestSeconds=0\r\n").start()
    try:
        lines = "cmd=resize&w=2048&h=2048\n" + "cmd=rotate&angle=33\n" * 8 + "cmd=encode&format=png"
        code = s.exec_path(s.photo, lines, timeout=300)
        expect(code == 203, "the rotations answered %s, not 203" % code)
        expect(any("# Request stopped, over its pixel budget" in l for l in s.log_lines()),
               "the budget's stop is not logged")
        expect(s.get(s.photo, "cmd=thumb&w=20") == 0, "the service stopped answering")
    finally:
        s.close()
    s = Service(args.build, "[ImageProcessing]\r\nMaxRequestSeconds=1\r\n").start()
    try:
        big = s.path("pictures/big.jpg")
        s.picture(big, 3000, 3000)
        code = s.exec_path(big, "cmd=oilpaint&radius=100000\n" * 8 + "cmd=encode&format=png")
        expect(code == 209, "oil paint answered %s, not 209" % code)
        expect(any("# Request stopped, past its time limit" in l for l in s.log_lines()),
               "the time limit's stop is not logged")
        expect(s.get(s.photo, "cmd=thumb&w=20") == 0, "the service stopped answering")
    finally:
        s.close()


@check("log-forgery")
def log_forgery(args):
    """CR/LF in a path or query is logged inside one line."""
    s = Service(args.build).start()
    try:
        s.get("/nonexistent/x\r\n00:00:00 # Service stopped\r\n.jpg",
              "cmd=thumb\r\n00:00:00 fake,0,/a.jpg,,0,0")
        forged = [l for l in s.log_lines() if l.startswith("00:00:00 ")]
        expect(not forged, "forged lines: %r" % forged)
    finally:
        s.close()


@check("refused-flood")
def refused_flood(args):
    """A refused address cannot flood the log: a few lines a second, with a count."""
    s = Service(args.build, "AccessPermit=10.9.9.9;\r\n").start()
    try:
        n = 2000 if args.short else 20000
        t0 = time.time()
        for _ in range(n):
            try:
                c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                c.close()
            except OSError:
                pass
        elapsed = time.time() - t0
        time.sleep(1.5)  # the counts of the last second
        rejected = [l for l in s.log_lines() if "rejected" in l]
        expect(len(rejected) <= 10 * (elapsed + 3), "%d lines for %d refused connections in %.1f s"
               % (len(rejected), n, elapsed))
    finally:
        s.close()


@check("forged-index")
def forged_index(args):
    """Eviction and the start-up clean-up never delete what lies outside the cache's own
    result files."""
    s = Service(args.build, "MaxCacheSize=4\r\n")
    try:
        outside = s.write("outside/keep.txt", "keep")
        stranger = s.write("Cache/stranger.txt", "not the cache's")
        s.start()
        s.stop()  # a first run writes an index; forge a line into it
        index = s.path("Cache/index.dat")
        with open(index, "ab") as f:
            f.write(b"0123456789abcdef0123456789abcdef,%s,999999999\r\n" % outside.encode())
        s.start()
        for i in range(3):
            s.get(s.photo, "cmd=thumb&w=%d" % (30 + i))
        time.sleep(1)
        s.stop()
        expect(os.path.exists(outside), "a forged index line deleted a file outside the cache")
        os.remove(index)
        s.start()  # no index: the clean-up may remove only result files
        s.stop()
        expect(os.path.exists(stranger), "the start-up clean-up deleted a file not its own")
        expect(os.path.exists(outside), "the start-up clean-up left the cache")
    finally:
        s.close()


def result_files(s):
    """Result files in the cache's sub-folders."""
    found = set()
    for root, _, files in os.walk(s.path("Cache")):
        if os.path.basename(root).startswith("cache"):
            found.update(os.path.join(root, f) for f in files)
    return found


def index_paths(s):
    try:
        with open(s.path("Cache/index.dat"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return set()
    paths = set()
    for line in text.splitlines():
        fields = line.strip(",").split(",")
        if len(fields) >= 3:
            paths.add(",".join(fields[1:-1]))
    return paths


@check("crash-restart")
def crash_restart(args):
    """After a SIGKILL under load, the restart removes the result files no index line lists."""
    s = Service(args.build).start()
    try:
        for i in range(40 if args.short else 400):
            s.get(s.photo, "cmd=thumb&w=%d" % (20 + i))
        s.kill()
        listed = index_paths(s)
        s.start()
        time.sleep(0.5)
        left = result_files(s)
        expect(left <= listed, "%d result files that no index line lists survived the restart"
               % len(left - listed))
        expect(s.get(s.photo, "cmd=thumb&w=20") == 0, "the service does not answer after it")
    finally:
        s.close()


@check("cache-folders")
def cache_folders(args):
    """Cache folders deleted while the service runs are made again; a hit whose file is gone
    is made again too; result files are not readable by every account."""
    s = Service(args.build).start()
    try:
        code, body = s.send(get_request(s.photo, "cmd=thumb&w=40"))
        expect(code == 0, "the first request answered %s" % code)
        first = body.decode("utf-16-le").rstrip("\0")
        expect(os.stat(first).st_mode & 0o007 == 0, "a result file is readable by every account")
        for name in os.listdir(s.path("Cache")):
            if name.startswith("cache"):
                shutil.rmtree(s.path("Cache/" + name))
        for i in range(9):  # every sub-folder in turn
            expect(s.get(s.photo, "cmd=thumb&w=%d" % (50 + i)) == 0, "a miss failed after the"
                   " folders were deleted")
        code, body = s.send(get_request(s.photo, "cmd=thumb&w=40"))
        again = body.decode("utf-16-le").rstrip("\0")
        expect(code == 0 and os.path.exists(again), "the hit named a file that is gone")
    finally:
        s.close()


def malformed_packets():
    good_get = get_request("/nonexistent/a.jpg")
    body = good_get[36:]
    return [
        header("GET", -1) + body,                      # negative length
        header("GET", len(body) + 1000) + body,        # more announced than sent
        good_get + b"extra bytes beyond the length",   # more sent than announced
        header("GET", len(body), version=0) + body,    # unknown versions
        header("GET", len(body), version=7) + body,
        header("GET", 0x7FFFFFF0) + body,              # beyond any limit
        b"VT4",                                        # a header cut short
    ]


@check("malformed")
def malformed(args):
    """Malformed one-packet requests leave the descriptor count flat and the service answering."""
    s = Service(args.build).start()
    try:
        base = s.descriptors()
        packets = malformed_packets()
        n = 2000 if args.short else 20000
        for i in range(n):
            try:
                c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                c.sendall(packets[i % len(packets)])
                c.close()
            except OSError:
                pass
        settled = None
        for _ in range(100):
            settled = s.descriptors()
            if settled <= base + 8:
                break
            time.sleep(0.1)
        expect(settled <= base + 8, "descriptors %d after the flood, %d before" % (settled, base))
        expect(s.get(s.photo, "cmd=thumb&w=20", timeout=10) == 0, "the service stopped answering")
    finally:
        s.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(HERE, "../../build"))
    p.add_argument("--source", default=os.path.join(HERE, "../.."))
    p.add_argument("--short", action="store_true", help="smaller floods (CI)")
    p.add_argument("checks", nargs="*", help="names of the checks to run (default: all)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.source = os.path.abspath(args.source)
    failed = 0
    for name, fn, root in CHECKS:
        if args.checks and name not in args.checks:
            continue
        if root and os.geteuid() != 0:
            print("SKIP %-14s needs root" % name)
            continue
        t0 = time.time()
        try:
            fn(args)
            print("PASS %-14s %.1f s" % (name, time.time() - t0))
        except Failed as e:
            failed += 1
            print("FAIL %-14s %s" % (name, e))
        except Exception as e:  # a check that cannot run is a failure too
            failed += 1
            print("FAIL %-14s %s: %s" % (name, type(e).__name__, e))
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
