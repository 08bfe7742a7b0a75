#!/usr/bin/env python3
"""The Vision flow with inner TLS 1.3 (both directions raw after the switch): our proxy core
against the anchor (the reference client), each a SOCKS5 inbound with the same VLESS+REALITY
outbound to the same reference server on 127.0.0.1. A Python TLS 1.3 source and sink stand in
for the site, so throughput is capped by them; the figure that compares is each proxy's own
CPU-seconds per GiB (from /proc/PID/stat) and its RSS. Rounds are interleaved; medians printed.
Usage: bench/proxy/vision_bench.py [MIB per transfer, default 1024] [rounds, default 3]
Needs a build (build-bench or TARVIK_PROXY_RUN) and scripts/fetch-peers."""

import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "reality"))
sys.path.insert(0, os.path.join(ROOT, "tests", "vision"))
os.environ.setdefault("TARVIK_PEERS_BIN", os.path.join(ROOT, ".cache", "bin"))
os.environ.setdefault("TARVIK_PROXY_RUN", os.path.join(ROOT, "build-bench", "proxy", "tarvik_proxy_run"))
import peers  # noqa: E402
import relay_test as rt  # noqa: E402
from interop_test import vision_server  # noqa: E402

MIB = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CHUNK = os.urandom(1 << 20)
BAD_ENDS = {}  # downloads whose end the inner TLS saw as a bad record


class Site:
    """TLS 1.3: "down" sends MIB MiB and closes; "up" reads MIB MiB and answers "done"."""

    def __init__(self, context):
        self.context = context
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, raw):
        try:
            c = self.context.wrap_socket(raw, server_side=True)
            if c.recv(5) == b"down\n":
                for _ in range(MIB):
                    c.sendall(CHUNK)
            else:
                left = MIB << 20
                while left:
                    b = c.recv(min(left, 1 << 20))
                    if not b:
                        break
                    left -= len(b)
                c.sendall(b"done")
            c.close()
        except (OSError, ssl.SSLError):
            raw.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def anchor_config(socks, server_port, public_key):
    return {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks"}],
        "outbounds": [{
            "protocol": "vless",
            "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port, "users": [
                {"id": peers.USER_ID, "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
            "streamSettings": {"network": "raw", "security": "reality", "realitySettings": {
                "fingerprint": "chrome", "serverName": peers.SERVER_NAME, "password": public_key,
                "shortId": peers.SHORT_ID, "spiderX": "/"}},
        }],
    }


def transfer(name, socks, port, direction):
    s = rt.connect(socks, port, tls=True)
    with s:
        if direction == "down":
            s.sendall(b"down\n")
            n = 0
            while True:
                try:
                    b = s.recv(1 << 20)
                except ssl.SSLError:
                    # Everything arrived, then a record the inner TLS could not open: the
                    # server's trailing outer alert let through (counted, see below).
                    if n != MIB << 20:
                        raise
                    BAD_ENDS[name] = BAD_ENDS.get(name, 0) + 1
                    return n
                if not b:
                    return n
                n += len(b)
        s.sendall(b"up!!\n")
        for _ in range(MIB):
            s.sendall(CHUNK)
        if s.recv(4) != b"done":
            raise RuntimeError("upload not confirmed")
        return MIB << 20


def measure(name, pid, socks, port, direction):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    n = transfer(name, socks, port, direction)
    dt, c1 = time.monotonic() - t0, cpu_seconds(pid)
    gib = n / 2**30
    return {"mib_s": n / 2**20 / dt, "cpu_s_per_gib": (c1 - c0) / gib, "rss_kib": rss_kib(pid)}


def main():
    if not all(os.path.exists(p) for p in (peers.XRAY, peers.GO_TARGET, rt.RUNNER)):
        print("needs scripts/fetch-peers and a build of tarvik_proxy_run", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="vision-bench-")
    p = peers.Peers(work)
    runner = None
    try:
        target, _ = p.go_target("x25519", "reality-target")
        server = vision_server(p, target, "server")
        site = Site(rt.tls_context(work, ssl.TLSVersion.TLSv1_3))
        peers.wait_listening(server)
        ours_socks, anchor_socks = peers.free_port(), peers.free_port()
        doc = rt.document(ours_socks, server, p.public_key)
        doc["log"]["loglevel"] = "warning"
        runner = rt.Runner(work, doc)
        path = os.path.join(work, "anchor.json")
        with open(path, "w") as f:
            json.dump(anchor_config(anchor_socks, server, p.public_key), f)
        anchor = p._spawn([peers.XRAY, "run", "-c", path], "anchor")
        peers.wait_listening(anchor_socks)
        time.sleep(6)  # the server's first connections stall while it probes its target

        proxies = {"ours": (runner.proc.pid, ours_socks), "anchor": (anchor.pid, anchor_socks)}
        results = {(name, d): [] for name in proxies for d in ("down", "up")}
        for _ in range(ROUNDS):
            for direction in ("down", "up"):
                for name, (pid, socks) in proxies.items():
                    results[(name, direction)].append(measure(name, pid, socks, site.port, direction))
        print("%-28s %12s %12s %8s" % ("figure (median)", "ours", "anchor", "ratio"))
        for direction in ("down", "up"):
            for key, better_low in (("mib_s", False), ("cpu_s_per_gib", True), ("rss_kib", True)):
                o = statistics.median(r[key] for r in results[("ours", direction)])
                a = statistics.median(r[key] for r in results[("anchor", direction)])
                # Ratios read "how many times better ours is".
                ratio = (a / o if better_low else o / a) if o and a else 0
                print("%-28s %12.3f %12.3f %8.2f" % (f"{direction}_{key}", o, a, ratio))
        print("%-28s %12d %12d" % ("downloads_ending_bad_record", BAD_ENDS.get("ours", 0), BAD_ENDS.get("anchor", 0)))
    finally:
        if runner:
            runner.stop()
        p.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
