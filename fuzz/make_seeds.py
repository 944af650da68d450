#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: tiny inputs of our own making."""
import os
import struct
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus"


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


# Command text and named-command files.
for i, t in enumerate([
    "cmd=thumb&w=120&h=90&bgcolor=#FFFFFF",
    "cmd=THUMB&W=100&w=200", "&&cmd=crop&&", "cmd", "==w=5", "text=a=b",
    "cmd=text&text=%ED%95%9C+x&utf8=true&color=80FF0000",
    "cmd=mythumb&w=<%w%>&h=<%H%>&x=<%a%>x<%b%>&y=<%a-b%>",
    "\xef\xbb\xbf; comment\r\ncmd=thumb&w=<%w%>\r\n\r\ncmd=gray\r\n",
    "cmd=adjust&gamma=1e5&hue=-100.5&s=\"quoted;x\"",
]):
    put("fuzz_command_text", f"seed{i}", t)

# Ini files.
put("fuzz_ini", "defaults", "[Server]\r\nPort=19985\r\nAccessPermit=127.0.0.1;\r\n")
put("fuzz_ini", "lists", "\xef\xbb\xbf[DefaultCommand]\nCommand3=Photos/Big;cmd=thumb&w=100\n"
    "[Impersonation]\nImpersonate0=\"/a;b\";user;\"p;w\"\n[ThumbnailRule]\nRule0=mobile;320:100,75;320:1,1\n"
    "[ImageProcessing]\nImageDefaultTarget=png\nMaxCacheSize=0x10\n")
put("fuzz_ini", "utf16", b"\xff\xfe" + "[S]\r\nk=v\r\n".encode("utf-16-le"))


# Wire messages: GET 400/401, EXEC, replies.
def u16z(s):
    return s.encode("utf-16-le") + b"\0\0"


def header(cmd, body_len, version=400, cp=None):
    h = b"VT4\0" + struct.pack("<i", version) + cmd.encode("utf-16-le").ljust(24, b"\0") + struct.pack("<i", body_len)
    return h + (struct.pack("<i", cp) if cp is not None else b"")


body = u16z("/img/a.jpg") + u16z("cmd=thumb&w=100") + u16z("")
put("fuzz_protocol", "get400", header("GET", len(body)) + body)
body = b"/img/a.jpg\0cmd=thumb&w=100\0\0"
put("fuzz_protocol", "get401", header("GET", len(body), 401, 949) + body)
data = u16z("/img/a.jpg")
body = struct.pack("<hI", 1, len(data)) + data + u16z("") + u16z("cmd=gray\ncmd=encode&format=png")
put("fuzz_protocol", "exec1", header("EXEC", len(body)) + body)
body = struct.pack("<hI", 3, 3) + b"abc" + u16z("") + u16z("cmd=encode")
put("fuzz_protocol", "exec3", header("EXEC", len(body)) + body)
put("fuzz_protocol", "lying", header("GET", 0x7FFFFFF0) + b"x")
put("fuzz_reply", "fail", b"VT4\0" + struct.pack("<ii", 101, 0))
put("fuzz_reply", "bytes", b"VT4\0" + struct.pack("<iihi", 0, 10, 2, 4) + b"abcd")
put("fuzz_reply", "text", b"VT4\0" + struct.pack("<iih", 0, 2 + 6, 1) + u16z("ab"))

# Device lists.
put("fuzz_devices", "small", "\xef\xbb\xbf<?xml version=\"1.0\"?>\r\n<devices>\r\n"
    "<family name=\"Phone\" user_agent=\"phonex\" res_width=\"240\" res_height=\"320\">\r\n"
    "<model user_agent=\"px-1, px-2\" res_width=\"320\" res_height=\"480\"/>\r\n</family>\r\n"
    "<!-- comment --><a X=\"1\" x=\"2\">t&amp;&dq;&lt;</a></devices>")
put("fuzz_devices", "broken", "<a><b><c></a><d attr=\"unterminated")

# Frame definitions.
put("fuzz_frame", "kind1", "<?xml version=\"1.0\"?><frame kind=\"1\" drawx=\"10\" drawy=\"10\">"
    "<piece name=\"lt\" file=\"lt.png\"/></frame>")
put("fuzz_frame", "kind2", "<frame kind=\"2\" x1=\"1\" y1=\"2\" x2=\"3\" y2=\"4\" x3=\"5\" y3=\"6\"/>")

# Cache index.
put("fuzz_index", "empty", "")
put("fuzz_index", "two", "\xef\xbb\xbfkey1\t/c/cache0000/a.jpg\t100\t5\r\nkey2\t/c/cache0001/b.jpg\t7\t9\r\n")


# Images: tiny valid files of each format, made here.
def png(w, h, rgba):
    raw = b"".join(b"\0" + bytes(rgba) * w for _ in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp(w, h):
    row = (b"\x10\x20\x30" * w).ljust((w * 3 + 3) // 4 * 4, b"\0")
    pixels = row * h
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


def gif(w, h):
    # One-colour image with a minimal LZW stream (clear, index 0 ..., end).
    lzw = bytes([2, 2, 0x44, 0x01, 0])
    return (b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + b"\xff\x00\x00\x00\x00\xff"
            + b"!\xf9\x04\x01\x00\x00\x01\x00" + b"," + struct.pack("<HHHHB", 0, 0, w, h, 0) + lzw + b";")


def tiff(w, h):
    pixels = b"\x80\x40\x20" * (w * h)
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 3, 8 + len(pixels) + 8 + 12 * 11 + 6), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, h), (279, 4, 1, len(pixels)),
               (284, 3, 1, 1)]
    ifd_off = 8 + len(pixels)
    bps_off = ifd_off + 2 + 12 * len(entries) + 4
    entries[2] = (258, 3, 3, bps_off)
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0\0\0\0"
    return b"II*\0" + struct.pack("<I", ifd_off - len(pixels) + len(pixels)) + pixels + ifd + struct.pack("<HHH", 8, 8, 8)


put("fuzz_image", "a.png", png(3, 2, [255, 0, 0, 128]))
put("fuzz_image", "a.bmp", bmp(3, 2))
put("fuzz_image", "a.gif", gif(2, 2))
put("fuzz_image", "a.tif", tiff(2, 2))
# A baseline JPEG is made by the build's own encoder when present (mksample); see scripts/fuzz.sh.
