#!/usr/bin/env python3
"""Lays out the page in the build tree: our files with the build's settings filled in, the round
flags and the Inter typeface from npm packages, and the GResource manifest that embeds them all.

Nothing here reaches the network: the npm packages were installed by scripts/setup-desktop.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from urllib.parse import urlsplit

# The flags the page may show, one file each (aliases of the package become plain copies).
FLAG_CODES = """
ac ad ae af ag ai al am an ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br
bs bt bv bw by bz ca cc cd cf cg ch ci ck cl cm cn co cp cq cr cu cv cw cx cy cz de dg dj dk dm do
dz ea ec ee eg eh er es et eu fi fj fk fm fo fr fx ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt
gu gw gy hk hm hn hr ht hu ic id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr kw
ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw
mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn pr ps pt pw py qa re ro
rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st su sv sx sy sz ta tc td tf tg th tj tk
tl tm tn to tr tt tv tw tz ua ug uk um un us uy uz va vc ve vg vi vn vu wf ws xk xx ye yt yu za zm
zw
""".split()

# Where a code's drawing lives in the package when it is not flags/<code>.svg itself.
FLAG_ALIASES = {"un": "other/united_nations", "eu": "european_union", "su": "soviet_union"}

OUR_FILES = ["index.html", "app.css", "app.js", "brand/quib-head.svg", "brand/quib-symbol-dark-bg.svg"]
TEMPLATED = {"index.html", "app.js"}

# Debian's variable Inter, taken when one of its files has both axes the page asks for.
DEBIAN_INTER = [
    "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf",
    "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf",
]
WANTED_AXES = {"wght": (100.0, 900.0), "opsz": (14.0, 32.0)}

COMPRESSED_SUFFIXES = (".html", ".css", ".js", ".svg", ".ttf")


def fail(message):
    sys.exit("assemble: " + message)


def font_axes(data):
    """The variation axes of a TrueType/OpenType font: {tag: (min, max)}; {} for a static font."""
    if len(data) < 12:
        raise ValueError("too short for a font")
    num_tables = struct.unpack_from(">H", data, 4)[0]
    for i in range(num_tables):
        rec = 12 + 16 * i
        if rec + 16 > len(data):
            raise ValueError("table directory runs past the end")
        tag, _checksum, offset, length = struct.unpack_from(">4sIII", data, rec)
        if tag != b"fvar":
            continue
        if offset + length > len(data) or length < 16:
            raise ValueError("fvar table runs past the end")
        _maj, _min, axes_offset, _res, count, size = struct.unpack_from(">HHHHHH", data, offset)
        axes = {}
        for k in range(count):
            at = offset + axes_offset + k * size
            if at + 20 > offset + length:
                raise ValueError("fvar axis runs past the table")
            atag, lo, _default, hi = struct.unpack_from(">4siii", data, at)
            axes[atag.decode("ascii")] = (lo / 65536.0, hi / 65536.0)
        return axes
    return {}


def has_wanted_axes(data):
    axes = font_axes(data)
    return all(axes.get(tag) == span for tag, span in WANTED_AXES.items())


def inter_ttf(modules):
    """The bytes of a variable Inter TTF with the wanted axes, and where it came from."""
    for path in DEBIAN_INTER:
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            if has_wanted_axes(data):
                return data, path
    woff2 = os.path.join(modules, "inter-ui", "variable", "InterVariable.woff2")
    if not os.path.exists(woff2):
        fail("%s is missing: run scripts/setup-desktop" % woff2)
    tool = shutil.which("woff2_decompress")
    if not tool:
        fail("woff2_decompress is missing (Debian package woff2): run scripts/setup-desktop")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "InterVariable.woff2")
        shutil.copyfile(woff2, src)
        subprocess.run([tool, src], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "InterVariable.ttf"), "rb") as f:
            data = f.read()
    if data[:4] != b"\x00\x01\x00\x00":
        fail("the decompressed Inter is not TrueType")
    if not has_wanted_axes(data):
        fail("the decompressed Inter has axes %r, wanted %r" % (font_axes(data), WANTED_AXES))
    return data, woff2


def site_domain(base_url):
    host = urlsplit(base_url).hostname or base_url
    return host[4:] if host.startswith("www.") else host


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Rewrite only what changed, so that a rebuild recompiles nothing it need not.
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True, help="the frontend source folder")
    ap.add_argument("--modules", required=True, help="node_modules with circle-flags and inter-ui")
    ap.add_argument("--out", required=True, help="the dist folder to fill")
    ap.add_argument("--manifest", required=True, help="the GResource XML to write")
    ap.add_argument("--prefix", default="/tarvik/page")
    ap.add_argument("--site-base-url", required=True)
    ap.add_argument("--core-name", required=True)
    args = ap.parse_args()

    settings = {
        "@TARVIK_SITE_BASE_URL@": args.site_base_url,
        "@TARVIK_SITE_DOMAIN@": site_domain(args.site_base_url),
        "@TARVIK_CORE_NAME@": args.core_name,
    }
    files = []

    for name in OUR_FILES:
        with open(os.path.join(args.src, name), "rb") as f:
            data = f.read()
        if name in TEMPLATED:
            text = data.decode("utf-8")
            for key, value in settings.items():
                text = text.replace(key, value)
            data = text.encode("utf-8")
        write(os.path.join(args.out, name), data)
        files.append(name)

    flags_dir = os.path.join(args.modules, "circle-flags", "flags")
    if not os.path.isdir(flags_dir):
        fail("%s is missing: run scripts/setup-desktop" % flags_dir)
    for code in FLAG_CODES:
        src = os.path.join(flags_dir, code + ".svg")
        if not os.path.exists(src) and code in FLAG_ALIASES:
            src = os.path.join(flags_dir, FLAG_ALIASES[code] + ".svg")
        if not os.path.exists(src):
            fail("no flag drawing for %r in %s" % (code, flags_dir))
        with open(os.path.realpath(src), "rb") as f:
            data = f.read()
        name = "flags/%s.svg" % code
        write(os.path.join(args.out, name), data)
        files.append(name)

    font, origin = inter_ttf(args.modules)
    write(os.path.join(args.out, "fonts", "Inter-Variable.ttf"), font)
    files.append("fonts/Inter-Variable.ttf")

    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<gresources>", '  <gresource prefix="%s">' % args.prefix]
    for name in sorted(files):
        attr = ' compressed="true"' if name.endswith(COMPRESSED_SUFFIXES) else ""
        lines.append("    <file%s>%s</file>" % (attr, name))
    lines += ["  </gresource>", "</gresources>", ""]
    write(args.manifest, "\n".join(lines).encode("utf-8"))
    print("assemble: %d files, Inter from %s" % (len(files), origin))


if __name__ == "__main__":
    main()
