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

# Ini files: the platform reader and the configuration over it share these.
ini_seeds = {
    "defaults": "[Server]\r\nPort=19985\r\nAccessPermit=127.0.0.1;\r\n",
    "lists": "\xef\xbb\xbf[DefaultCommand]\nCommand3=Photos/Big;cmd=thumb&w=100\nCommand0=;x\n"
             "[Impersonation]\nImpersonate0=\"/a;b\";user;\"p;w\"\nImpersonate1=/c\n"
             "[ThumbnailRule]\nRule0=mobile;320:100,75;320:1,1\nRule1=x;-1:0,0;99999999999:2,\n"
             "[ImageProcessing]\nImageDefaultTarget=png\nImageGifTarget=gif\nImageTifTarget=bmp\n"
             "MaxCacheSize=0x10\nMaxResizeWidth=-5\nImageJpegQuality=101\nAvailableCommands=Thumb,crop\n",
    "server": "[Server]\nPort=70000\nRequestLogging=false\nUseCache=1\nKeepLogDay=-1\nCacheSubFolders=0\n"
              "CpuMask=0xffffffff\nWorkThreadCount=99999\nRecyclePageSnap=0\nAgentLogging=true\n"
              "PersistMetadata=TRUE\nCachePath=../../x\nAccessPermit=10.0.0.*;192.168.1.0-192.168.1.255;bad;\n",
}
for name, text in ini_seeds.items():
    put("fuzz_ini", name, text)
    put("fuzz_config", name, text)
put("fuzz_ini", "utf16", b"\xff\xfe" + "[S]\r\nk=v\r\n".encode("utf-16-le"))
put("fuzz_config", "utf16", b"\xff\xfe" + "[Server]\r\nPort=1\r\n".encode("utf-16-le"))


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
# Longer than the receive buffer's two pages: the spill file and its mapping.
body = struct.pack("<hI", 3, 20000) + bytes(range(256)) * 78 + b"\x11" * 32 + u16z("p") + u16z("cmd=encode")
put("fuzz_protocol", "exec_big", header("EXEC", len(body)) + body)
put("fuzz_protocol", "lying", header("GET", 0x7FFFFFF0) + b"x")
# Replies: the first byte sets the receive piece size and the buffer growth.
put("fuzz_reply", "fail", b"\x03VT4\0" + struct.pack("<ii", 101, 0))
put("fuzz_reply", "bytes", b"\x45VT4\0" + struct.pack("<iihi", 0, 10, 2, 4) + b"abcd")
put("fuzz_reply", "text", b"\x80VT4\0" + struct.pack("<iih", 0, 2 + 6, 1) + u16z("ab"))
put("fuzz_reply", "get", b"\xc1VT4\0" + struct.pack("<ii", 0, 8) + u16z("abc"))
put("fuzz_reply", "cut", b"\x00VT4\0" + struct.pack("<iihi", 0, 100, 2, 90) + b"abcd")

# Command lines over a small picture (one line per text line).
for i, t in enumerate([
    "cmd=thumb&w=10&h=10\ncmd=rotate&angle=45&bgcolor=00000000",
    "cmd=crop&x=1&y=1&w=30&h=30&bgcolor=FF0000FF\ncmd=flip&horizontal=true&vertical=true",
    "cmd=autocrop&marginleft=2&margintop=3\ncmd=resize&s=150&itpmode=3",
    "cmd=adjust&contrast=50&brightness=-20&saturation=30&hue=90&gamma=150\ncmd=adjustrgb&red=10&green=-10&blue=100",
    "cmd=autolevel&min=0.1&max=0.9\ncmd=negative\ncmd=sepia\ncmd=gray",
    "cmd=blur&hradius=2.5&vradius=1\ncmd=smooth&weight=2\ncmd=sharpen&weight=5",
    "cmd=jitter&radius=3\ncmd=noise&amount=40\ncmd=oilpaint&radius=2",
    "cmd=merge&file=p.png&alpha=128&x=3&y=4&align=center&valign=bottom",
    "cmd=frame&name=f",
    "cmd=text&text=Ab%20c&fontsize=9&x=1&y=1&w=20&h=10&color=FF0000FF&utf8=true",
    "cmd=layernew&name=a&file=p.png&alpha=200\ncmd=gray&layer=a\ncmd=layercopy&from=a&name=b\n"
    "cmd=layerblend&from=b&to=a&method=multiply&alpha=99",
]):
    put("fuzz_pipeline", f"seed{i}", t)

# Device lists.
put("fuzz_devices", "small", "\xef\xbb\xbf<?xml version=\"1.0\"?>\r\n<devices>\r\n"
    "<family name=\"Phone\" user_agent=\"phonex\" res_width=\"240\" res_height=\"320\">\r\n"
    "<model user_agent=\"px-1, px-2\" res_width=\"320\" res_height=\"480\"/>\r\n</family>\r\n"
    "<!-- comment --><a X=\"1\" x=\"2\">t&amp;&dq;&lt;</a></devices>")
put("fuzz_devices", "broken", "<a><b><c></a><d attr=\"unterminated")

# Frame definitions (pictures p.png 24x20 and q.png 9x13 are made by the target).
put("fuzz_frame", "pieces", '<?xml version="1.0"?><frame src="p.png">'
    '<lefttop x="0" y="0" width="4" height="4" drawx="3" drawy="3"/>'
    '<righttop x="20" y="0" width="4" height="4"/><rightbottom x="20" y="16" width="4" height="4" drawx="2" drawy="2"/>'
    '<leftbottom x="0" y="16" width="4" height="4"/><leftcenter x="0" y="4" width="4" height="12" repeat="true"/>'
    '<topcenter x="4" y="0" width="16" height="4" repeat="TRUE"/><rightcenter x="20" y="4" width="4" height="12"/>'
    '<bottomcenter x="4" y="16" width="16" height="4"/></frame>')
put("fuzz_frame", "strips", '<frame><horizontal src="p.png" x1="2" y1="2" x2="22" y2="3" x3="21" y3="18" x4="1" y4="17"/>'
    '<vertical src="sub\\..\\q.png" x1="1" y1="1" x2="8" y2="1" x3="8" y3="12" x4="1" y4="12"/></frame>')
put("fuzz_frame", "odd", '<FRAME SRC="q.png"><lefttop x="-5" y="99999999999" width="-1" height="2147483647"/>'
    '<topcenter x="0" y="0" width="1" height="1" repeat="true"/></FRAME><frame src="p.png"/>')

# Cache index: the mark, then key,path,size lines.
put("fuzz_index", "empty", "")
put("fuzz_index", "two", "\xef\xbb\xbfkey1,/c/cache0000/a.jpg,100\r\nkey2,/c/cache,0001/b.jpg,7\r\n")
put("fuzz_index", "odd", "\xef\xbb\xbf,,,\r\nk,p,\r\nk,,5\r\nk2,/x,-1\r\nk3,/y,99999999999\nk4,\xc3(,3")


# Images: tiny files of each format, made here; JPEG, PNG and BMP from our own encoders too
# (seed_images).
def png(w, h, rgba, depth=8, colour=6, raw_rows=None):
    raw = raw_rows if raw_rows is not None else b"".join(b"\0" + bytes(rgba) * w for _ in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp(w, h, bits=24):
    row = (b"\x10\x20\x30" * w).ljust((w * 3 + 3) // 4 * 4, b"\0")
    pixels = row * h
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


def bmp8(w, h):
    palette = b"".join(bytes([i, 255 - i, i // 2, 0]) for i in range(4))
    row = bytes(i % 4 for i in range(w)).ljust((w + 3) // 4 * 4, b"\0")
    pixels = row * h
    off = 54 + len(palette)
    return (b"BM" + struct.pack("<IHHI", off + len(pixels), 0, 0, off)
            + struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 8, 0, len(pixels), 0, 0, 4, 0) + palette + pixels)


def gif(w, h, sw=None, sh=None):
    # One-colour image with a minimal LZW stream (clear, index 0 ..., end).
    lzw = bytes([2, 2, 0x44, 0x01, 0])
    return (b"GIF89a" + struct.pack("<HHBBB", sw or w, sh or h, 0x80, 0, 0) + b"\xff\x00\x00\x00\x00\xff"
            + b"!\xf9\x04\x01\x00\x00\x01\x00" + b"," + struct.pack("<HHHHB", 0, 0, w, h, 0) + lzw + b";")


def gif2(w, h):
    # Two frames, the second interlaced with a local colour table.
    lzw = bytes([2, 2, 0x44, 0x01, 0])
    frame = b"," + struct.pack("<HHHHB", 1, 1, w, h, 0xC0) + b"\x00\xff\x00\x00\x00\xff" + lzw
    return gif(w, h)[:-1] + b"!\xf9\x04\x04\x0a\x00\x00\x00" + frame + b";"


def tiff(w, h, compression=1, claim=None):
    pixels = b"\x80\x40\x20" * (w * h)
    cw, ch = claim or (w, h)
    entries = [(256, 4, 1, cw), (257, 4, 1, ch), (258, 3, 3, 0), (259, 3, 1, compression),
               (262, 3, 1, 2), (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, h), (279, 4, 1, len(pixels)),
               (284, 3, 1, 1)]
    ifd_off = 8 + len(pixels)
    bps_off = ifd_off + 2 + 12 * len(entries) + 4
    entries[2] = (258, 3, 3, bps_off)
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0\0\0\0"
    return b"II*\0" + struct.pack("<I", ifd_off) + pixels + ifd + struct.pack("<HHH", 8, 8, 8)


def tiff_gray_be(w, h):
    pixels = bytes((x * 40) & 255 for x in range(w * h))
    entries = [(256, 3, 1, w << 16), (257, 3, 1, h << 16), (258, 3, 1, 8 << 16), (259, 3, 1, 1 << 16),
               (262, 3, 1, 1 << 16), (273, 4, 1, 8), (277, 3, 1, 1 << 16), (278, 4, 1, h),
               (279, 4, 1, len(pixels))]
    ifd_off = 8 + len(pixels)
    ifd = struct.pack(">H", len(entries)) + b"".join(struct.pack(">HHII", *e) for e in entries) + b"\0\0\0\0"
    return b"MM\0*" + struct.pack(">I", ifd_off) + pixels + ifd


put("fuzz_png", "a.png", png(3, 2, [255, 0, 0, 128]))
put("fuzz_png", "gray16.png", png(2, 2, None, 16, 0, b"\0\x12\x34\x56\x78\0\x9a\xbc\xde\xf0"))
put("fuzz_png", "palette.png", png(2, 1, None, 2, 3, b"\0\x1b")[:33] + b"\0\0\0\x06PLTE\xff\0\0\0\xff\0"
    + struct.pack(">I", zlib.crc32(b"PLTE\xff\0\0\0\xff\0")) + png(2, 1, None, 2, 3, b"\0\x1b")[33:])
# A decompression bomb: 3000 x 3000 pixels of zeros in a few kilobytes.
put("fuzz_png", "bomb.png", png(3000, 3000, None, 8, 6, b"\0" * ((3000 * 4 + 1) * 3000)))
# The fast PNG reader against libpng's: whole files (first byte even; CRCs are made right by
# the target), and picture descriptions with their filtered rows (odd: colour, width, height,
# flags, palette size, IDAT piece, zlib window, then row bytes).
put("fuzz_png_fast", "rgba.png", b"\0" + png(3, 2, [255, 0, 0, 128]))
put("fuzz_png_fast", "grey16.png", b"\0" + png(2, 2, None, 16, 0, b"\0\x12\x34\x56\x78\0\x9a\xbc\xde\xf0"))
for i, (colour, flags) in enumerate([(0, 0x12), (1, 0x20), (2, 0x36), (3, 0x47), (4, 0x50), (1, 0x02)]):
    rows = bytes((j * 37 + (j // 5) * 11) & 255 for j in range(300))
    put("fuzz_png_fast", f"built{i}", bytes([1, colour, 9 + i, 7, flags, 40, 23 * i, 6 - i % 3]) + rows)
put("fuzz_bmp", "a.bmp", bmp(3, 2))
put("fuzz_bmp", "top_down8.bmp", bmp8(5, 3))
put("fuzz_bmp", "huge.bmp", bmp(3, 2)[:18] + struct.pack("<ii", 100000, 100000) + bmp(3, 2)[26:])
put("fuzz_gif", "a.gif", gif(2, 2))
put("fuzz_gif", "two.gif", gif2(2, 2))
put("fuzz_gif", "huge.gif", gif(2, 2, 65535, 65535))
def lzw_run(n, m=2):
    """The LZW data of n pixels of index 0: runs of 1, 2, 3 ... pixels, then the longest run."""
    clear, eoi = 1 << m, (1 << m) + 1
    size, nxt, have, left, codes = m + 1, eoi + 1, 1, n, [(clear, m + 1)]
    while left > 0:
        run = min(have, left)
        codes.append((0 if run == 1 else eoi + run - 1, size))
        left -= run
        if nxt < 4096:
            have += run == have
            nxt += 1
            if nxt - 1 == (1 << size) and size < 12:
                size += 1
    codes.append((eoi, size))
    acc = bits = 0
    data = bytearray()
    for code, width in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            data.append(acc & 255)
            acc >>= 8
            bits -= 8
    if bits:
        data.append(acc)
    return bytes([m]) + b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                                 for i in range(0, len(data), 255)) + b"\0"


def gif_frame(sw, sh, fw, fh):
    return (b"GIF89a" + struct.pack("<HHBBB", sw, sh, 0x80, 0, 0) + b"\xff\x00\x00\x00\x00\xff"
            + b"," + struct.pack("<HHHHB", 0, 0, fw, fh, 0) + lzw_run(fw * fh) + b";")


def progressive_jpeg(w, h, scans):
    """A grey progressive JPEG of DC scans that carry no data."""
    def seg(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
    return (b"\xff\xd8" + seg(0xDB, b"\x00" + b"\x01" * 64)
            + seg(0xC2, struct.pack(">BHHB", 8, h, w, 1) + b"\x01\x11\x00")
            + seg(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
            + (seg(0xDA, b"\x01\x01\x00\x00\x00\x00") + b"\x00") * scans + b"\xff\xd9")


put("fuzz_gif", "frame_over_screen.gif", gif_frame(3, 2, 60, 40))
put("fuzz_jpeg", "progressive.jpg", progressive_jpeg(64, 48, 12))
put("fuzz_tiff", "a.tif", tiff(2, 2))
put("fuzz_tiff", "gray_be.tif", tiff_gray_be(3, 2))
put("fuzz_tiff", "huge.tif", tiff(2, 2, 1, (60000, 60000)))


# The layouts that third-party suites carry and the decoders once read wrongly or too eagerly.
def bmp_rle(w, h, bits, data):
    palette = b"".join(bytes([i * 60, 255 - i * 60, i * 30, 0]) for i in range(4))
    off = 54 + len(palette)
    return (b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off)
            + struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 1 if bits == 8 else 2, len(data), 0, 0, 4, 0)
            + palette + data)


def tiff_ifd(w, h, samples, photometric, orientation, pixels, big=False):
    """An 8-bit interleaved TIFF in one strip; BigTIFF with |big|."""
    tags = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, photometric), (273, 4, 0),
            (274, 3, orientation), (277, 3, samples), (278, 4, h), (279, 4, len(pixels))]
    if big:
        head = b"II+\0" + struct.pack("<HHQ", 8, 0, 16)
        data_at = 16 + 8 + 20 * len(tags) + 8
        tags[5] = (273, 4, data_at)
        ifd = struct.pack("<Q", len(tags)) + b"".join(struct.pack("<HHQQ", t, ty, 1, v) for t, ty, v in tags)
        return head + ifd + b"\0" * 8 + pixels
    data_at = 8 + 2 + 12 * len(tags) + 4
    tags[5] = (273, 4, data_at)
    ifd = struct.pack("<H", len(tags)) + b"".join(struct.pack("<HHII", t, ty, 1, v) for t, ty, v in tags)
    return b"II*\0" + struct.pack("<I", 8) + ifd + b"\0" * 4 + pixels


def png_chunk_claim(kind, length):
    """A 1 x 1 PNG with a chunk claiming |length| bytes of which none are there."""
    ihdr = struct.pack(">IIBBBBB", 1, 1, 1, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr
            + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr)) + struct.pack(">I", length) + kind
            + struct.pack(">I", zlib.crc32(kind)) + b"\0\0\0\0IEND\xaeB`\x82")


put("fuzz_bmp", "rle8.bmp", bmp_rle(5, 2, 8, bytes([2, 2, 0, 3, 1, 3, 1, 0, 0, 0, 9, 1, 0, 2, 1, 0, 0, 1])))
put("fuzz_bmp", "rle4.bmp", bmp_rle(9, 1, 4, bytes([4, 0x12, 0, 5, 0x30, 0x10, 0x20, 0, 0, 1])))
gray_lab = bytes([255, 0, 0, 128, 0, 0, 60, 40, 216, 0, 0, 0])
put("fuzz_tiff", "lab.tif", tiff_ifd(2, 2, 3, 8, 1, gray_lab))
put("fuzz_tiff", "orientation6.tif", tiff_ifd(3, 2, 3, 2, 6, bytes(range(18))))
put("fuzz_tiff", "bigtiff.tif", tiff_ifd(3, 2, 3, 2, 8, bytes(range(18)), big=True))
put("fuzz_gif", "no_colour_table.gif", b"GIF89a" + struct.pack("<HHBBB", 2, 1, 0, 0, 0)
    + b"," + struct.pack("<HHHHB", 0, 0, 2, 1, 0) + bytes([2, 2, 0xC4, 0x0A, 0]) + b";")
for kind in (b"pCAL", b"sCAL", b"sPLT"):
    put("fuzz_png", f"huge_{kind.decode()}.png", png_chunk_claim(kind, 0x3FFFFFFF))

# Entropy-coded data for the 1/8 JPEG target's fixed frames (first byte below 0x30 picks one of
# them): bytes without 0xFF, so that the data runs to the EOI that the target appends.
for variant in range(3):
    data = bytes((i * 73 + variant * 41 + (i * i) % 251) % 255 for i in range(400))
    put("fuzz_jpeg_dc", f"scan{variant}", bytes([variant]) + data)
