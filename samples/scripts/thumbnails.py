#!/usr/bin/env python3
"""Makes a thumbnail of every picture in a folder through the vintor4 service.

    thumbnails.py SOURCE_FOLDER TARGET_FOLDER [--width 200] [--format jpg] [--quality 85]
                  [--server localhost] [--port 19985]

Each picture is read here and sent to the service (LoadFromLocal); the thumbnail comes back
and is written into the target folder under the same name with the chosen extension. The
service must be running; the component must be registered (scripts/install-python.sh).
"""

import argparse
import os
import sys

import vintor4

PICTURES = (".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("source")
    p.add_argument("target")
    p.add_argument("--width", type=int, default=200)
    p.add_argument("--format", default="jpg", choices=("jpg", "png", "bmp"))
    p.add_argument("--quality", type=int, default=85)
    p.add_argument("--server", default="localhost")
    p.add_argument("--port", type=int, default=19985)
    args = p.parse_args()

    os.makedirs(args.target, exist_ok=True)
    img = vintor4.Dispatch("Vintor4.Image")
    img.ServerName = args.server
    img.ServerPort = args.port
    img.AddCommand("cmd=thumb&w=%d" % args.width)

    failures = 0
    for name in sorted(os.listdir(args.source)):
        if not name.lower().endswith(PICTURES):
            continue
        source = os.path.join(args.source, name)
        target = os.path.join(args.target, os.path.splitext(name)[0] + "." + args.format)
        img.LoadFromLocal(source)
        rv = img.SaveToLocal(target, args.quality)
        if rv == 0:
            print("%s -> %s" % (source, target))
        else:
            failures += 1
            print("%s: failed with %d" % (source, rv), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
