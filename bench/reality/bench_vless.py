#!/usr/bin/env python3
"""Our proxy core with its VLESS outbound over REALITY against the anchor, the reference client,
in the same run: both are SOCKS5 proxies on 127.0.0.1 in front of the same reference server
(its target a Go TLS 1.3 server that picks X25519MLKEM768), both with an account without a flow.
Measured from outside, the same way for both:

  handshake latency  SOCKS5 CONNECT to an echo server, one byte out and back: the REALITY
                     handshake, the VLESS request and one round trip (median of --rounds)
  handshake cost     --handshakes such connections, four at a time: handshakes per CPU-second
                     of the proxy process (median of --repeat)
  download/upload    one stream of --mib MiB through the proxy: wall throughput, and throughput
                     per CPU-second of the proxy process (user + system, all threads); median of
                     --repeat runs, ours and the anchor's interleaved

  TARVIK_PEERS_BIN=.cache/bin python3 bench/reality/bench_vless.py RUNNER [--mib N] [--rounds N]
      [--repeat N]

RUNNER is tarvik_proxy_run; bench/reality/run builds it and the peers first."""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "reality"))
import peers  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")
CHUNK = 1 << 20


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


class Listener:
    """Serves each connection with `serve(conn)` on a thread of its own."""

    def __init__(self, serve):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(c,), daemon=True).start()

    def _run(self, c):
        with c:
            try:
                self.serve(c)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def source(size):
    """Sends `size` bytes, then closes."""
    block = b"\x00" * CHUNK

    def serve(c):
        left = size
        while left > 0:
            left -= c.send(block[:min(left, CHUNK)])
    return serve


def sink(c):
    """Reads an 8-byte length and that many bytes, then answers one byte."""
    want = struct.unpack(">Q", recv_exactly(c, 8))[0]
    buf = bytearray(CHUNK)
    while want > 0:
        n = c.recv_into(buf, min(want, CHUNK))
        if not n:
            return
        want -= n
    c.sendall(b"k")


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise OSError("closed early")
        out += chunk
    return out


def socks_connect(socks_port, port):
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = recv_exactly(s, 12)
    if reply[1] != 0 or reply[3] != 0:
        raise RuntimeError("SOCKS5 CONNECT refused: %r" % reply)
    return s


def latency(socks_port, echo_port):
    t0 = time.monotonic()
    with socks_connect(socks_port, echo_port) as s:
        s.sendall(b"x")
        recv_exactly(s, 1)
    return time.monotonic() - t0


def handshakes(socks_port, pid, echo_port, count, parallel=4):
    """count connections, parallel at a time, each a full REALITY handshake with one byte out and
    back: handshakes per CPU-second of the proxy process."""
    c0 = cpu_seconds(pid)
    per = count // parallel
    errors = []

    def worker():
        try:
            for _ in range(per):
                latency(socks_port, echo_port)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"handshakes failed: {errors[0]}")
    return per * parallel / (cpu_seconds(pid) - c0)


# Where a handshake's CPU goes: the inclusive share (callees counted) of the functions through
# which our client reaches each primitive. The C library and libcrypto are stripped of their
# inner symbols, so the cost is read where our code calls in.
PROFILE_FUNCTIONS = [
    ("ML-KEM-768 key generation", "DecapsulationKey768::generate"),
    ("ML-KEM-768 decapsulation", "DecapsulationKey768::decapsulate"),
    ("X25519 key generation", "X25519Key::generate"),
    ("X25519 key agreement", "X25519Key::agree"),
    ("Ed25519 signature check", "ed25519Verify"),
    ("record layer: seal", "Aead::seal"),
    ("record layer: open", "Aead::open"),
    ("HKDF extract", "hkdfExtract"),
    ("HKDF expand", "hkdfExpand"),
    ("HMAC (REALITY auth)", "tls::hmac"),
    ("transcript hashing", "tls::digest"),
    ("ClientHello", "buildClientHello"),
]


def profile_handshakes(socks_port, pid, echo_port, count, workdir):
    """perf samples (with call stacks) of our process while it makes count handshakes; the
    inclusive percent of each function in PROFILE_FUNCTIONS, and the kernel's share."""
    data = os.path.join(workdir, "handshakes.perf")
    rec = subprocess.Popen(["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,16384",
                            "-p", str(pid), "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        handshakes(socks_port, pid, echo_port, count)
    finally:
        rec.send_signal(2)
        rec.wait(60)
    out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "-q", "-g", "none",
                          "--sort", "dso,symbol"], capture_output=True, text=True, timeout=600).stdout
    shares = {}
    kernel = 0.0
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3 or not parts[0].endswith("%") or not parts[1].endswith("%"):
            continue
        children, self_pct, rest = float(parts[0][:-1]), float(parts[1][:-1]), parts[2]
        if "[kernel" in rest:
            kernel += self_pct
            continue
        for label, name in PROFILE_FUNCTIONS:
            if name in rest:
                shares[label] = max(shares.get(label, 0.0), children)
    shares["kernel (sockets, scheduling), self"] = kernel
    return shares


def download(socks_port, pid, port, size):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    got = 0
    buf = bytearray(CHUNK)
    with socks_connect(socks_port, port) as s:
        while True:
            n = s.recv_into(buf)
            if not n:
                break
            got += n
    if got != size:
        raise RuntimeError(f"downloaded {got} of {size} bytes")
    return time.monotonic() - t0, cpu_seconds(pid) - c0


def upload(socks_port, pid, port, size):
    block = b"\x00" * CHUNK
    c0, t0 = cpu_seconds(pid), time.monotonic()
    with socks_connect(socks_port, port) as s:
        s.sendall(struct.pack(">Q", size))
        left = size
        while left > 0:
            n = min(left, CHUNK)
            s.sendall(block[:n])
            left -= n
        recv_exactly(s, 1)
    return time.monotonic() - t0, cpu_seconds(pid) - c0


def our_document(socks_port, server_port, public_key):
    return {
        "inbounds": [{"listen": "127.0.0.1", "port": socks_port, "protocol": "socks",
                      "settings": {"udp": True}, "tag": "socks"}],
        "log": {"loglevel": "warning"},
        "outbounds": [{
            "protocol": "vless",
            "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port, "users": [
                {"encryption": "none", "flow": "", "id": peers.USER_ID}]}]},
            "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {
                "fingerprint": "chrome", "publicKey": public_key, "serverName": peers.SERVER_NAME,
                "shortId": peers.SHORT_ID, "spiderX": "/"}},
            "tag": "proxy"}],
        "policy": {"system": {"statsOutboundDownlink": True, "statsOutboundUplink": True}},
        "stats": {},
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runner")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--handshakes", type=int, default=400, help="per round, for the CPU cost")
    ap.add_argument("--profile", action="store_true", help="perf profile of our handshakes")
    args = ap.parse_args()
    size = args.mib << 20

    workdir = tempfile.mkdtemp(prefix="vless-bench-")
    p = peers.Peers(workdir)
    echo = peers.EchoServer()
    src, snk = Listener(source(size)), Listener(sink)
    ours_proc = None
    try:
        target, _ = p.go_target("x25519mlkem768,x25519", "target")
        server = p.xray_server(target, "xray-server")
        peers.wait_listening(server)

        ours_socks = peers.free_port()
        doc = os.path.join(workdir, "ours.json")
        with open(doc, "w") as f:
            json.dump(our_document(ours_socks, server, p.public_key), f)
        ours_log = open(os.path.join(workdir, "ours.log"), "wb")
        ours_proc = subprocess.Popen([args.runner, doc], stdout=subprocess.PIPE, stderr=ours_log)
        if ours_proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("our proxy did not start; see " + ours_log.name)
        anchor_socks = p.xray_client(server, "xray-client")
        anchor_pid = [q for q in p.procs if q.args[-1].endswith("xray-client.json")][0].pid
        time.sleep(7)  # the server probes its target after start; connections stall until then

        proxies = {"ours": (ours_socks, ours_proc.pid), "anchor": (anchor_socks, anchor_pid)}
        for socks_port, _ in proxies.values():  # warm-up
            latency(socks_port, echo.port)

        lat = {name: [] for name in proxies}
        for _ in range(args.rounds):
            for name, (socks_port, _) in proxies.items():
                lat[name].append(latency(socks_port, echo.port))
        per_cpu = {name: [] for name in proxies}
        for _ in range(args.repeat):
            for name, (socks_port, pid) in proxies.items():
                per_cpu[name].append(handshakes(socks_port, pid, echo.port, args.handshakes))
        profile = None
        if args.profile:
            profile = profile_handshakes(ours_socks, ours_proc.pid, echo.port, args.handshakes, workdir)
        bulk = {}
        for what, run, port in (("download", download, src.port), ("upload", upload, snk.port)):
            for _ in range(args.repeat):
                for name, (socks_port, pid) in proxies.items():
                    bulk.setdefault((what, name), []).append(run(socks_port, pid, port, size))
    finally:
        if ours_proc:
            ours_proc.terminate()
            ours_proc.wait(10)
        p.close()
        echo.close()
        src.close()
        snk.close()

    print("%-42s %10s %10s %7s" % ("figure", "ours", "anchor", "ratio"))
    lo, la = statistics.median(lat["ours"]) * 1000, statistics.median(lat["anchor"]) * 1000
    # Ratios above 1 favour ours: the anchor's latency over ours, our throughput over the anchor's.
    print("%-42s %10.2f %10.2f %7.2f" % (f"handshake latency ms (median of {args.rounds})", lo, la, la / lo))
    ho, ha = statistics.median(per_cpu["ours"]), statistics.median(per_cpu["anchor"])
    print("%-42s %10.0f %10.0f %7.2f" % ("handshakes per CPU-second", ho, ha, ho / ha))
    if profile:
        print("where our handshakes spend their CPU (perf samples):")
        for label, pct in sorted(profile.items(), key=lambda kv: -kv[1]):
            print("    %-38s %6.1f %%" % (label, pct))
    mib = args.mib
    for what in ("download", "upload"):
        for label, index in (("MiB/s", 0), ("MiB per CPU-second", 1)):
            o = statistics.median(mib / run[index] for run in bulk[(what, "ours")])
            a = statistics.median(mib / run[index] for run in bulk[(what, "anchor")])
            print("%-42s %10.0f %10.0f %7.2f" % (f"{what} {mib} MiB, {label}", o, a, o / a))
    return 0


if __name__ == "__main__":
    sys.exit(main())
