"""Parses a captured ClientHello record and reduces it to what a fingerprint compares: cipher
suites, extension set, groups, signature algorithms, ALPN, versions, key-share layout and the
bodies of the fixed extensions. GREASE values become "grease"; extension order is kept apart,
since the browser permutes it per connection."""

import hashlib
import socket
import struct
import threading


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


def norm(v):
    return "grease" if is_grease(v) else f"{v:04x}"


def u16_list(b):
    return [struct.unpack(">H", b[i:i + 2])[0] for i in range(0, len(b), 2)]


def parse(record):
    assert record[0] == 0x16, "not a handshake record"
    body = record[5:]
    assert body[0] == 1, "not a ClientHello"
    length = int.from_bytes(body[1:4], "big")
    h = body[4:4 + length]
    pos = 2 + 32
    sid_len = h[pos]
    pos += 1 + sid_len
    (n,) = struct.unpack(">H", h[pos:pos + 2])
    suites = u16_list(h[pos + 2:pos + 2 + n])
    pos += 2 + n
    pos += 1 + h[pos]
    (ext_len,) = struct.unpack(">H", h[pos:pos + 2])
    pos += 2
    end = pos + ext_len
    exts = []
    while pos < end:
        t, l = struct.unpack(">HH", h[pos:pos + 4])
        exts.append((t, h[pos + 4:pos + 4 + l]))
        pos += 4 + l
    return {"record_version": record[1:3].hex(), "session_id_len": sid_len, "suites": suites, "exts": exts}


def summary(hello):
    """Everything that must match between two clients of the same fingerprint."""
    exts = dict((t, b) for t, b in hello["exts"] if not is_grease(t))
    s = {
        "record_version": hello["record_version"],
        "session_id_len": hello["session_id_len"],
        "suites": [norm(v) for v in hello["suites"]],
        "extensions": sorted(norm(t) for t, _ in hello["exts"]),
        "grease_ext_bodies": sorted(b.hex() for t, b in hello["exts"] if is_grease(t)),
        "first_last_grease": (is_grease(hello["exts"][0][0]), is_grease(hello["exts"][-1][0])),
    }
    if 0x000A in exts:
        s["groups"] = [norm(v) for v in u16_list(exts[0x000A][2:])]
    if 0x000D in exts:
        s["sigalgs"] = [norm(v) for v in u16_list(exts[0x000D][2:])]
    if 0x0010 in exts:
        b, alpn, i = exts[0x0010][2:], [], 0
        while i < len(b):
            alpn.append(b[i + 1:i + 1 + b[i]].decode())
            i += 1 + b[i]
        s["alpn"] = alpn
    if 0x002B in exts:
        s["versions"] = [norm(v) for v in u16_list(exts[0x002B][1:])]
    if 0x0033 in exts:
        b, shares, i = exts[0x0033][2:], [], 0
        while i < len(b):
            g, l = struct.unpack(">HH", b[i:i + 4])
            shares.append((norm(g), l))
            i += 4 + l
        s["key_shares"] = shares
    if 0xFE0D in exts:
        e = exts[0xFE0D]
        s["ech"] = {"outer": e[0], "kdf_aead": e[1:5].hex(), "enc_len": struct.unpack(">H", e[6:8])[0],
                    "payload_len_ok": struct.unpack(">H", e[40:42])[0] in (144, 176, 208, 240)}
    for t in (0x0005, 0x000B, 0x001B, 0x002D, 0x44CD, 0xFF01, 0x0017, 0x0023, 0x0012):
        if t in exts:
            s[f"body_{t:04x}"] = exts[t].hex()
    return s


def ja4(hello):
    """A JA4-style line: counts plus hashes of the sorted suites and the sorted extensions with
    the signature algorithms; independent of the extension order."""
    suites = sorted(f"{v:04x}" for v in hello["suites"] if not is_grease(v))
    exts = sorted(f"{t:04x}" for t, _ in hello["exts"] if not is_grease(t) and t not in (0x0000, 0x0010))
    sig = dict(hello["exts"]).get(0x000D, b"\0\0")[2:]
    sigs = [f"{v:04x}" for v in u16_list(sig)]
    alpn = "h2" if b"\x02h2" in dict(hello["exts"]).get(0x0010, b"") else "00"
    n_ext = sum(1 for t, _ in hello["exts"] if not is_grease(t))
    sni = "d" if any(t == 0 for t, _ in hello["exts"]) else "i"
    a = f"t13{sni}{len(suites):02d}{n_ext:02d}{alpn}"
    b = hashlib.sha256(",".join(suites).encode()).hexdigest()[:12]
    c = hashlib.sha256((",".join(exts) + "_" + ",".join(sigs)).encode()).hexdigest()[:12]
    return f"{a}_{b}_{c}"


class HelloCatcher:
    """Accepts connections and keeps the first TLS record of each, then closes them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.records = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                c.settimeout(10)
                data = b""
                try:
                    while len(data) < 5 or len(data) < 5 + struct.unpack(">H", data[3:5])[0]:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
            with self.cond:
                self.records.append(data)
                self.cond.notify_all()

    def wait(self, count, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: len(self.records) >= count, timeout)
            return list(self.records)

    def close(self):
        self.sock.close()
