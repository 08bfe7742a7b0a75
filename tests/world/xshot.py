#!/usr/bin/env python3
"""A screenshot of an X display as a PNG, with nothing but the standard library: the X11 core
protocol's GetImage on the root window over the display's unix socket, and a small PNG encoder.
Meant for a private Xvfb started with -ac (no authorization is offered).

    xshot.py DISPLAY OUT.png [--crop]

--crop keeps only the box around everything that is not the root's background colour (taken
from the bottom-right corner), which on a display without a window manager is the program's
window.
"""
import socket
import struct
import sys
import zlib


class XError(Exception):
    pass


def _recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            raise XError("the X server closed the connection")
        buf += chunk
    return bytes(buf)


def _pad(n):
    return (4 - n % 4) % 4


def grab(display, timeout=10.0):
    """(width, height, rgb bytes) of the whole root window of DISPLAY (":N" or ":N.S")."""
    number = display.split(":", 1)[1].split(".")[0]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(f"/tmp/.X11-unix/X{number}")
        s.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))  # little-endian, no authorization
        status, _, _, _, extra = struct.unpack("<BBHHH", _recv_exact(s, 8))
        data = _recv_exact(s, extra * 4)
        if status != 1:
            reason = data[:data.find(b"\0")] if b"\0" in data else data
            raise XError(f"the X server refused the connection: {reason.decode(errors='replace').strip()}")
        vendor_len, = struct.unpack_from("<H", data, 16)
        n_screens, n_formats, byte_order = struct.unpack_from("<BBB", data, 20)
        off = 32 + vendor_len + _pad(vendor_len)
        formats = {}
        for _ in range(n_formats):
            depth, bpp, _ = struct.unpack_from("<BBB", data, off)
            formats[depth] = bpp
            off += 8
        if n_screens < 1:
            raise XError("the X server has no screen")
        root, = struct.unpack_from("<I", data, off)
        width, height = struct.unpack_from("<HH", data, off + 20)
        depth = data[off + 38]
        bpp = formats.get(depth)
        if bpp != 32 or depth != 24:
            raise XError(f"only 24-bit colour at 32 bits per pixel is handled (got depth {depth}, {bpp} bpp)")

        # GetImage (73), ZPixmap, all planes.
        s.sendall(struct.pack("<BBHIhhHHI", 73, 2, 5, root, 0, 0, width, height, 0xFFFFFFFF))
        head = _recv_exact(s, 32)
        if head[0] == 0:
            raise XError(f"GetImage failed with X error {head[1]}")
        length, = struct.unpack_from("<I", head, 4)
        pixels = _recv_exact(s, length * 4)
    # 32 bpp rows need no padding. Byte order: B, G, R, unused when least significant first.
    order = (2, 1, 0) if byte_order == 0 else (1, 2, 3)
    rgb = bytearray(width * height * 3)
    for c, src in enumerate(order):
        rgb[c::3] = pixels[src:width * height * 4:4]
    return width, height, bytes(rgb)


def crop_to_content(width, height, rgb):
    """The box around every pixel that differs from the bottom-right corner's colour (without a
    window manager, windows open at the top left)."""
    bg = rgb[-3:]
    rows = [y for y in range(height) if rgb[y * width * 3:(y + 1) * width * 3] != bg * width]
    if not rows:
        return width, height, rgb
    top, bottom = rows[0], rows[-1] + 1
    left, right = width, 0
    for y in range(top, bottom):
        line = rgb[y * width * 3:(y + 1) * width * 3]
        for x in range(width):
            if line[x * 3:x * 3 + 3] != bg:
                left = min(left, x)
                break
        for x in range(width - 1, -1, -1):
            if line[x * 3:x * 3 + 3] != bg:
                right = max(right, x + 1)
                break
    out = b"".join(rgb[(y * width + left) * 3:(y * width + right) * 3] for y in range(top, bottom))
    return right - left, bottom - top, out


def png(width, height, rgb):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def screenshot(display, path, crop=True):
    """Writes the PNG; returns (width, height) of the picture."""
    w, h, rgb = grab(display)
    if crop:
        w, h, rgb = crop_to_content(w, h, rgb)
    with open(path, "wb") as f:
        f.write(png(w, h, rgb))
    return w, h


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    print("%dx%d" % screenshot(sys.argv[1], sys.argv[2], "--crop" in sys.argv[3:]))
