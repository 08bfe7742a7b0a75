#!/usr/bin/env python3
"""The full path against the anchor, in a test world of namespaces (tests/world).

    ours:   iperf3 in the client ns -> tarvik0 -> bridge -> SOCKS5 -> our core -> VLESS/Vision over
            REALITY -> the reference server (server ns) -> iperf3 -s (inet ns)
    anchor: the same, with the reference client as the SOCKS5 proxy (fed the very same document)
            and tun2socks on a TUN device of the same name, address, MTU and routes

Both use the same world, server, target and document (tarvik_xray_config, Vision user). The
engine under test (tarvikd, or reference client + tun2socks) is pinned to CPU 1, everything else
(server, targets, iperf3 both ends) to CPU 0. Rounds are interleaved (each round runs both
engines through every scenario) and medians are printed with ratios: throughput, engine
CPU-seconds per GB (from /proc/PID/task/*/stat), memory (RSS and PSS; the anchor's is the sum of
its two processes) idle, after load and at peak, and under a flood of one uid (the one of
tests/integration/datapath_test.py: connections writing into a server that reads nothing, idle
connections, UDP flows), held for a few seconds.

How to run (as root, after scripts/fetch-peers --bench and a build with tarvikd and
tarvik_xray_config; needs iperf3 and dnsmasq):

    python3 bench/tunnel/bench_tunnel.py BUILD_DIR [ROUNDS] [SECONDS]
"""
import json
import os
import resource
import select
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
import world  # noqa: E402

PEERS = os.environ.get("TARVIK_PEERS_BIN", os.path.join(ROOT, ".cache", "bin"))
CLK = os.sysconf("SC_CLK_TCK")
ENGINE_CPU, OTHER_CPU = "1", "0"
TUN, TUN_ADDR, MTU = "tarvik0", "10.66.0.2/24", "1500"  # what tarvikd sets up, copied for the anchor
TLS_BLOB = 128 << 20
FLOOD_PEERS = os.path.join(ROOT, "tests", "integration", "flood_peers.py")
FLOOD = (1000, 1000, 300)  # busy, idle, UDP: as in datapath_test.py
FLOOD_SINK = world.SPARE_ADDRS[0]
FLOOD_HOLD = 5  # seconds the flood is held before memory is read


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except FileNotFoundError:
                continue  # a thread that just ended
            total += int(fields[11]) + int(fields[12])
    return total / CLK


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def memory_mb(pids):
    """(RSS, PSS, peak RSS) summed over pids, in MB."""
    rss = pss = hwm = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm += int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
    return rss / 1024, pss / 1024, hwm / 1024


class Ours:
    name = "tarvik"

    def __init__(self, w, build, doc):
        self.w, self.doc = w, doc
        self.tarvikd = os.path.join(build, "helper", "tarvikd")
        self.sock = os.path.join(w.workdir, "tarvikd.sock")
        self.proc = None

    def start(self):
        self.proc = self.w.start_tarvikd(self.tarvikd, self.sock, name="tarvikd", cpus=ENGINE_CPU)
        reply = world.helper_request(self.sock, {"cmd": "start", "config": self.doc, "server_ip": self.w.server_addr})
        if not reply.get("ok"):
            raise RuntimeError(f"start: {reply}")

    def stop(self):
        try:
            world.helper_request(self.sock, {"cmd": "stop"})
        finally:
            self.w.stop(self.proc)

    def pids(self):
        # tarvikd and its data-path process, which does the work.
        return [self.proc.pid, *children(self.proc.pid)]


class Anchor:
    name = "anchor"

    def __init__(self, w, doc):
        self.w = w
        self.config = os.path.join(w.workdir, "anchor.json")
        with open(self.config, "w") as f:
            f.write(doc)
        self.procs = []

    def start(self):
        w, c = self.w, self.w.client_ns
        xray = w.spawn(c, [w.xray, "run", "-c", self.config], "anchor-xray", cpus=ENGINE_CPU)
        t2s = w.spawn(c, [os.path.join(PEERS, "tun2socks"), "-device", f"tun://{TUN}", "-mtu", MTU,
                          "-proxy", "socks5://127.0.0.1:1080", "-loglevel", "silent"], "anchor-tun2socks",
                      cpus=ENGINE_CPU)
        self.procs = [xray, t2s]
        w.wait_tcp(c, "127.0.0.1", 1080)
        deadline = time.monotonic() + 10
        while w.run_in(c, ["ip", "link", "show", TUN], check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("tun2socks made no device")
            time.sleep(0.05)
        for argv in (["addr", "add", TUN_ADDR, "dev", TUN], ["link", "set", TUN, "up"],
                     ["route", "add", w.server_addr, "via", w.gateway, "dev", "veth0"],
                     ["route", "add", "0.0.0.0/1", "dev", TUN], ["route", "add", "128.0.0.0/1", "dev", TUN]):
            w.run_in(c, ["ip", *argv])

    def stop(self):
        for p in reversed(self.procs):
            self.w.stop(p)
        self.w.run_in(self.w.client_ns, ["ip", "route", "del", self.w.server_addr], check=False)

    def pids(self):
        return [p.pid for p in self.procs]


def iperf(w, eng, seconds, flows, reverse):
    args = ["taskset", "-c", OTHER_CPU, "iperf3", "-c", w.target_addr, "-t", str(seconds), "-J", "-P", str(flows)]
    if reverse:
        args.append("-R")
    cpu0 = cpu_seconds(eng.pids())
    r = w.run_in(w.client_ns, args, check=False, timeout=seconds + 40)
    cpu = cpu_seconds(eng.pids()) - cpu0
    try:
        end = json.loads(r.stdout)["end"]["sum_received"]
    except (ValueError, KeyError):
        print(f"  iperf3 failed: {r.stdout[-300:]} {r.stderr[-300:]}", file=sys.stderr)
        return None
    return {"Gbit/s": end["bits_per_second"] / 1e9, "cpu-s/GB": cpu / (end["bytes"] / 1e9) if end["bytes"] else None}


def tls_download(w, eng):
    """One HTTPS download: inner TLS 1.3, so Vision goes direct (raw splice) for the bulk."""
    cpu0 = cpu_seconds(eng.pids())
    got = w.probe("get", f"https://{w.web_name}/blob/{TLS_BLOB}", "--ca", w.ca_file, "--timeout", 60, timeout=120)
    cpu = cpu_seconds(eng.pids()) - cpu0
    if not got.get("ok") or got["sha256"] != world.payload_sha256(TLS_BLOB):
        print(f"  https download failed: {got}", file=sys.stderr)
        return None
    return {"Gbit/s": got["bytes"] * 8 / got["seconds"] / 1e9, "cpu-s/GB": cpu / (got["bytes"] / 1e9)}


def flood_memory(w, eng):
    """Resident memory (MB) of the engine with the flood opened and held, or None."""
    argv = ["ip", "netns", "exec", w.client_ns, "taskset", "-c", OTHER_CPU, sys.executable, FLOOD_PEERS,
            "flood", FLOOD_SINK, "9", *map(str, FLOOD), "65534"]
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([p.stdout], [], [], 120)
        if not ready:
            print("  flood: not opened in time", file=sys.stderr)
            return None
        opened = json.loads(p.stdout.readline())
        time.sleep(FLOOD_HOLD)
        rss, _, _ = memory_mb(eng.pids())
        print(f"  flood {opened}: {rss:.1f} MB", file=sys.stderr)
        return rss
    finally:
        p.stdin.close()
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


SCENARIOS = [("tcp up 1", 1, False), ("tcp down 1", 1, True), ("tcp up 8", 8, False), ("tcp down 8", 8, True)]


def run_engine(w, eng, seconds, results):
    r = results.setdefault(eng.name, {})
    eng.start()
    try:
        # The target must see the server's address, or the traffic did not take the tunnel.
        got = w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 20)
        if got.get("text") != w.server_addr:
            print(f"  {eng.name}: traffic does not go through the server: {got}", file=sys.stderr)
            return
        time.sleep(1)
        rss, pss, _ = memory_mb(eng.pids())
        r.setdefault("idle RSS MB", []).append(rss)
        r.setdefault("idle PSS MB", []).append(pss)
        for label, flows, reverse in SCENARIOS:
            m = iperf(w, eng, seconds, flows, reverse)
            for k, v in (m or {}).items():
                r.setdefault(f"{label} {k}", []).append(v)
        m = tls_download(w, eng)
        for k, v in (m or {}).items():
            r.setdefault(f"https down 1 {k}", []).append(v)
        rss, pss, hwm = memory_mb(eng.pids())
        r.setdefault("loaded RSS MB", []).append(rss)
        r.setdefault("loaded PSS MB", []).append(pss)
        r.setdefault("peak RSS MB", []).append(hwm)
        r.setdefault("flood RSS MB", []).append(flood_memory(w, eng))
    finally:
        eng.stop()
        time.sleep(0.5)


def med(v):
    v = [x for x in v if x is not None]
    return statistics.median(v) if v else None


def fmt(x):
    return "-" if x is None else (f"{x:.3f}" if abs(x) < 10 else f"{x:.1f}")


def print_table(results):
    """Medians, then ours against the anchor as "times better": more throughput, fewer
    CPU-seconds per GB (= throughput per CPU-second), less memory."""
    ours, anchor = results.get("tarvik", {}), results.get("anchor", {})
    print(f"{'figure':28s}{'tarvik':>12s}{'anchor':>12s}{'times better':>14s}")
    for key in dict.fromkeys(list(ours) + list(anchor)):
        a, b = med(ours.get(key, [])), med(anchor.get(key, []))
        ratio = None
        if a and b:
            ratio = a / b if key.endswith("Gbit/s") else b / a
        print(f"{key:28s}{fmt(a):>12s}{fmt(b):>12s}{fmt(ratio):>14s}")


def main():
    if os.geteuid() != 0:
        print("needs root")
        return 77
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    if not os.path.exists(os.path.join(PEERS, "tun2socks")):
        print("tun2socks missing: scripts/fetch-peers --bench")
        return 1
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with world.World(PEERS, cpus=OTHER_CPU) as w:
        w.spawn(w.inet_ns, ["iperf3", "-s", "-B", w.target_addr], "iperf3", cpus=OTHER_CPU)
        w.wait_tcp(w.client_ns, w.target_addr, 5201)
        w.add_service([sys.executable, FLOOD_PEERS, "sink", FLOOD_SINK, "9"], "flood-sink", address=FLOOD_SINK)
        w.wait_tcp(w.inet_ns, FLOOD_SINK, 9)
        doc = w.xray_config(os.path.join(build, "tests", "tarvik_xray_config"))
        engines = [Ours(w, build, doc), Anchor(w, doc)]
        results = {}
        for rnd in range(rounds):
            for eng in engines if rnd % 2 == 0 else reversed(engines):  # neither always goes first
                print(f"round {rnd + 1}/{rounds}: {eng.name}", file=sys.stderr, flush=True)
                run_engine(w, eng, seconds, results)
        print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
