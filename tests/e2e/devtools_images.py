#!/usr/bin/env python3
"""Opens a page in headless Chromium and prints every <img>'s natural size, read through the
DevTools protocol on --remote-debugging-pipe (fd 3 in, fd 4 out, NUL-terminated JSON).
Usage: devtools_images.py URL   ->  one line per image: "<src> <naturalWidth> <naturalHeight>"
Exit status 2 when the browser cannot be driven."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 60


def main():
    url = sys.argv[1]
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        print("no chromium", file=sys.stderr)
        return 2
    profile = tempfile.mkdtemp(prefix="vt4chromium")
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    # Out of the way of 3 and 4, where the child wants them.
    child_in = os.dup2(to_browser_r, 13) if to_browser_r != 13 else 13
    child_out = os.dup2(from_browser_w, 14) if from_browser_w != 14 else 14

    def place_pipes():
        os.dup2(child_in, 3)
        os.dup2(child_out, 4)

    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-crash-reporter", "--proxy-server=http://127.0.0.1:9",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
    if os.geteuid() == 0:
        flags.insert(0, "--no-sandbox")
    proc = subprocess.Popen([browser] + flags, preexec_fn=place_pipes, pass_fds=(3, 4),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(profile, "stderr.log"), "wb"))
    for fd in (to_browser_r, from_browser_w, child_in, child_out):
        try:
            os.close(fd)
        except OSError:
            pass
    out = os.fdopen(to_browser_w, "wb", buffering=0)
    inp = os.fdopen(from_browser_r, "rb", buffering=0)
    pending = b""
    next_id = [0]

    def read_message():
        nonlocal pending
        while b"\0" not in pending:
            chunk = inp.read(65536)
            if not chunk:
                raise RuntimeError("browser closed the pipe")
            pending += chunk
        raw, pending = pending.split(b"\0", 1)
        return json.loads(raw)

    def call(method, params=None, session=None, wait_event=None):
        next_id[0] += 1
        msg = {"id": next_id[0], "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        out.write(json.dumps(msg).encode() + b"\0")
        result, seen = None, wait_event is None
        while result is None or not seen:
            m = read_message()
            if m.get("id") == next_id[0]:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                result = m.get("result", {})
            elif wait_event and m.get("method") == wait_event and m.get("sessionId") == session:
                seen = True
        return result

    try:
        import signal
        signal.alarm(TIMEOUT)
        target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        call("Page.enable", session=session)
        call("Page.navigate", {"url": url}, session=session, wait_event="Page.loadEventFired")
        expr = ("JSON.stringify(Array.from(document.images).map(i => "
                "[i.getAttribute('src'), i.naturalWidth, i.naturalHeight]))")
        value = call("Runtime.evaluate", {"expression": expr, "returnByValue": True},
                     session=session)["result"]["value"]
        for src, w, h in json.loads(value):
            print(src, w, h)
        try:
            call("Browser.close")
        except RuntimeError:
            pass
        return 0
    except Exception as e:  # noqa: BLE001 - any failure to drive the browser is one answer
        print(f"devtools: {e}", file=sys.stderr)
        return 2
    finally:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
