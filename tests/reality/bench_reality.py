#!/usr/bin/env python3
"""Benchmark: our REALITY client (reality_tool) against the reference client, both through the
same reference server on loopback, in the same run. Prints handshake latency (TCP connect
to the first echoed byte: handshake, VLESS request, one echo; measured inside our client since
its process start is not part of a connection) and downlink throughput per CPU-second of the client
process for a large transfer, with the ratios.

  TARVIK_PEERS_BIN=.cache/bin TARVIK_REALITY_TOOL=build/tests/reality/reality_tool \
      python3 tests/reality/bench_reality.py [--bytes N] [--rounds N]"""

import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

TOOL = os.environ.get("TARVIK_REALITY_TOOL", "")
CLK = os.sysconf("SC_CLK_TCK")


class Source:
    """Sends `size` bytes to every connection, then closes it."""

    def __init__(self, size):
        self.size = size
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        chunk = b"\x00" * (1 << 20)
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            def serve(c=c):
                with c:
                    left = self.size
                    try:
                        while left > 0:
                            n = c.send(chunk[:min(left, len(chunk))])
                            left -= n
                    except OSError:
                        pass
            threading.Thread(target=serve, daemon=True).start()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def socks_connect(socks_port, port):
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=60)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        reply += s.recv(10 - len(reply))
    assert reply[1] == 0, reply
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=1 << 30)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="reality-bench-")
    p = peers.Peers(workdir)
    echo = peers.EchoServer()
    source = Source(args.bytes)
    try:
        target, _ = p.go_target("x25519mlkem768,x25519", "target")
        server = p.xray_server(target, "xray-server")
        peers.wait_listening(server)
        socks = p.xray_client(server, "xray-client")
        time.sleep(7)  # the server's post-handshake probe of the target

        tool = [TOOL, "--server", f"127.0.0.1:{server}", "--sni", peers.SERVER_NAME, "--pbk", p.public_key,
                "--sid", peers.SHORT_ID, "--uuid", peers.USER_ID]

        ours, theirs = [], []
        for _ in range(args.rounds):
            r = subprocess.run(tool + ["--dest", f"127.0.0.1:{echo.port}"], input=b"x", capture_output=True)
            assert r.returncode == 0 and r.stdout == b"x", r.stderr
            ours.append(float(re.search(rb"first_byte_ms=([0-9.]+)", r.stderr).group(1)) / 1000)
            t0 = time.monotonic()
            with socks_connect(socks, echo.port) as s:
                s.sendall(b"x")
                assert s.recv(1) == b"x"
            theirs.append(time.monotonic() - t0)

        # Large downlink: our client writes to /dev/null; the reference client's SOCKS stream is
        # read and dropped here. Only each client process's own CPU time is counted.
        with open(os.devnull, "wb") as null:
            t0 = time.monotonic()
            proc = subprocess.Popen(tool + ["--dest", f"127.0.0.1:{source.port}"], stdin=subprocess.DEVNULL,
                                    stdout=null, stderr=subprocess.PIPE)
            err = proc.stderr.read()
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0
            ours_wall = time.monotonic() - t0
        assert status == 0 and f"down={args.bytes}".encode() in err, err
        ours_cpu = usage.ru_utime + usage.ru_stime

        xray_pid = [q for q in p.procs if q.args[-1].endswith("xray-client.json")][0].pid
        c0 = cpu_seconds(xray_pid)
        t0 = time.monotonic()
        got = 0
        with socks_connect(socks, source.port) as s:
            buf = bytearray(1 << 20)
            while True:
                n = s.recv_into(buf)
                if not n:
                    break
                got += n
        theirs_wall = time.monotonic() - t0
        theirs_cpu = cpu_seconds(xray_pid) - c0
        assert got == args.bytes, got

        mib = args.bytes / (1 << 20)
        lat_ours, lat_theirs = statistics.median(ours) * 1000, statistics.median(theirs) * 1000
        print(f"handshake+echo latency (median of {args.rounds}): ours {lat_ours:.1f} ms, reference {lat_theirs:.1f} ms, "
              f"ratio {lat_theirs / lat_ours:.2f}")
        print(f"downlink {mib:.0f} MiB wall: ours {mib / ours_wall:.0f} MiB/s, reference {mib / theirs_wall:.0f} MiB/s, "
              f"ratio {theirs_wall / ours_wall:.2f}")
        print(f"downlink per CPU-second of the client: ours {mib / ours_cpu:.0f} MiB/s, reference "
              f"{mib / theirs_cpu:.0f} MiB/s, ratio {theirs_cpu / ours_cpu:.2f}")
    finally:
        p.close()


if __name__ == "__main__":
    main()
