#!/usr/bin/env python3
"""What a browser feels, through the whole tunnel, against the anchor (the reference client with
tun2socks), in the same world as bench_tunnel.py (same server, target, document and pinning:
the engine on CPU 1, everything else on CPU 0).

    short 1 KiB / 100 KiB:  CLIENTS processes, each making sequential HTTPS requests of that size,
                            every one on a new connection (TCP + TLS 1.3 through the tunnel):
                            connections per second, time to first byte p50/p99, and the engine's
                            CPU milliseconds per connection
    rr idle / rr under load: 1-byte request/response over one TCP connection, p50/p99, alone and
                            while a bulk download fills the tunnel (what our buffers add)

Rounds are interleaved and medians printed with "times better" (higher connections per second,
lower everything else).

    python3 bench/tunnel/bench_web.py BUILD_DIR [ROUNDS] [SECONDS] [CLIENTS]
"""
import json
import os
import resource
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_tunnel as bt  # noqa: E402
from bench_tunnel import world  # noqa: E402

CLIENT = os.path.join(HERE, "web_client.py")
ECHO_PORT = 7001
RR_COUNT = 2000
ECHO = r"""
import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(64)
def serve(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        b = c.recv(4096)
        if not b:
            break
        c.sendall(b)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def client(w, *args, timeout):
    argv = ["ip", "netns", "exec", w.client_ns, "taskset", "-c", bt.OTHER_CPU, sys.executable, CLIENT,
            *map(str, args)]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, text=True), timeout


def collect(p, timeout):
    out, _ = p.communicate(timeout=timeout)
    return json.loads(out) if out.strip() else None


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * q))] if v else None


def short(w, eng, size, seconds, clients):
    cpu0 = bt.cpu_seconds(eng.pids())
    procs = [client(w, "short", w.target_addr, w.web_name, w.ca_file, size, seconds, timeout=seconds + 60)
             for _ in range(clients)]
    outs = [collect(p, t) for p, t in procs]
    cpu = bt.cpu_seconds(eng.pids()) - cpu0
    ttfb = [x for o in outs if o for x in o["ttfb"]]
    failed = sum(o["failed"] for o in outs if o)
    if not ttfb:
        return None
    if failed:
        print(f"  {eng.name}: {failed} requests failed", file=sys.stderr)
    return {"conn/s": len(ttfb) / seconds, "ttfb p50 ms": pct(ttfb, 0.5) * 1e3,
            "ttfb p99 ms": pct(ttfb, 0.99) * 1e3, "cpu ms/conn": cpu * 1e3 / len(ttfb)}


def rr(w, under_load, seconds):
    bulk = None
    if under_load:
        # iperf3 downloading through the tunnel, for longer than the samples take.
        bulk = subprocess.Popen(["ip", "netns", "exec", w.client_ns, "taskset", "-c", bt.OTHER_CPU, "iperf3",
                                 "-c", w.target_addr, "-R", "-t", str(seconds + 30), "-J"],
                                stdout=subprocess.PIPE, text=True)
        subprocess.run(["sleep", "1"])
    p, t = client(w, "rr", w.target_addr, ECHO_PORT, RR_COUNT, timeout=120)
    out = collect(p, t)
    loaded = None
    if bulk:
        bulk.send_signal(2)  # iperf3 reports what it moved so far on SIGINT
        try:
            text, _ = bulk.communicate(timeout=30)
            end = json.loads(text)["end"]["sum_received"]
            loaded = end["bits_per_second"] / 1e9
        except (ValueError, KeyError, subprocess.TimeoutExpired):
            bulk.kill()
            bulk.wait()
    if not out:
        return None
    res = {"p50 us": pct(out["lat"], 0.5) * 1e6, "p99 us": pct(out["lat"], 0.99) * 1e6}
    if loaded is not None:
        res["load Gbit/s"] = loaded
    return res


def run_engine(w, eng, seconds, clients, results):
    r = results.setdefault(eng.name, {})
    eng.start()
    try:
        got = w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 20)
        if got.get("text") != w.server_addr:
            print(f"  {eng.name}: traffic does not go through the server: {got}", file=sys.stderr)
            return
        for label, size in (("short 1 KiB", 1024), ("short 100 KiB", 100 * 1024)):
            for k, v in (short(w, eng, size, seconds, clients) or {}).items():
                r.setdefault(f"{label} {k}", []).append(v)
        for label, load in (("rr idle", False), ("rr under load", True)):
            for k, v in (rr(w, load, seconds) or {}).items():
                r.setdefault(f"{label} {k}", []).append(v)
    finally:
        eng.stop()


def print_table(results):
    ours, anchor = results.get("tarvik", {}), results.get("anchor", {})
    print(f"{'figure':30s}{'tarvik':>12s}{'anchor':>12s}{'times better':>14s}")
    for key in dict.fromkeys(list(ours) + list(anchor)):
        a, b = bt.med(ours.get(key, [])), bt.med(anchor.get(key, []))
        ratio = None
        if a and b:
            ratio = a / b if key.endswith(("conn/s", "Gbit/s")) else b / a
        print(f"{key:30s}{bt.fmt(a):>12s}{bt.fmt(b):>12s}{bt.fmt(ratio):>14s}")


def main():
    if os.geteuid() != 0:
        print("needs root")
        return 77
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(bt.ROOT, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    if not os.path.exists(os.path.join(bt.PEERS, "tun2socks")):
        print("tun2socks missing: scripts/fetch-peers --bench")
        return 1
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with world.World(bt.PEERS, cpus=bt.OTHER_CPU) as w:
        w.spawn(w.inet_ns, [sys.executable, "-c", ECHO, w.target_addr, str(ECHO_PORT)], "echo",
                cpus=bt.OTHER_CPU)
        w.wait_tcp(w.client_ns, w.target_addr, ECHO_PORT)
        w.spawn(w.inet_ns, ["iperf3", "-s", "-B", w.target_addr], "iperf3", cpus=bt.OTHER_CPU)
        w.wait_tcp(w.client_ns, w.target_addr, 5201)
        doc = w.xray_config(os.path.join(build, "tests", "tarvik_xray_config"))
        engines = [bt.Ours(w, build, doc), bt.Anchor(w, doc)]
        results = {}
        for rnd in range(rounds):
            for eng in engines if rnd % 2 == 0 else reversed(engines):
                print(f"round {rnd + 1}/{rounds}: {eng.name}", file=sys.stderr, flush=True)
                run_engine(w, eng, seconds, clients, results)
        print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
