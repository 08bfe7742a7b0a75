#!/usr/bin/env python3
"""The full path against its anchors, in a test world of namespaces (tests/world).

    after:  iperf3 in the client ns -> tarvik0 -> bridge -> (in-process handoff: a unix stream
            pair per TCP connection, a unix sequenced-packet pair per app UDP socket) -> our
            core -> VLESS/Vision over REALITY -> the reference server (server ns) -> iperf3 -s
            (inet ns)
    socks hop: the same tarvikd started with --socks-hop (the bridge reaches the core through
            its SOCKS5 port on loopback, as before the handoff)
    before: the same with tarvikd built from BASE_COMMIT (before the record layer's in-place
            sealing and the bridge's window fixes), in a git worktree and build directory of its own that this script makes and
            keeps under .cache/bench-before (pass --no-before to leave it out)
    anchor: the same, with the reference client as the SOCKS5 proxy (fed the very same document)
            and tun2socks on a TUN device of the same name, address, MTU and routes
    kernel: no tunnel: the client's kernel routes the same flows over the same veth (the ceiling)

Both use the same world, server, target and document (tarvik_xray_config, Vision user). The
engine under test (tarvikd, or reference client + tun2socks) is pinned to CPU 1, everything else
(server, targets, iperf3 both ends) to CPU 0. Rounds are interleaved (each round runs both
engines through every scenario) and medians are printed with ratios: throughput, engine
CPU-seconds per GB (from /proc/PID/task/*/stat), memory (RSS and PSS; the anchor's is the sum of
its two processes) idle, after load and at peak, and under a flood of one uid (the one of
tests/integration/datapath_test.py: connections writing into a server that reads nothing, idle
connections, UDP flows), held for a few seconds, also as KB per flood connection above idle; request
latency (64-byte request/response, p50/p99, on one connection and with a connect each); UDP
against the world's echo (64-byte datagrams one at a time, p50/p99, and 1400-byte ones with 32
in flight, thousands a second; the engine's CPU per thousand round trips). With --udp-only, only
"after", "socks hop" and the kernel run, through the UDP figures alone.
With --profile, perf samples the data path of each of ours during "tcp up 1", "https down 1" and
the UDP figures, and prints the top entries.

How to run (as root, after scripts/fetch-peers --bench and a build with tarvikd and
tarvik_xray_config; needs iperf3 and dnsmasq):

    python3 bench/tunnel/bench_tunnel.py BUILD_DIR [ROUNDS] [SECONDS] [--no-before] [--profile] [--udp-only]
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
# Other CPUs for a machine whose first ones are busy with something else.
ENGINE_CPU = os.environ.get("TARVIK_BENCH_ENGINE_CPU", "1")
OTHER_CPU = os.environ.get("TARVIK_BENCH_OTHER_CPU", "0")
TUN, TUN_ADDR, MTU = "tarvik0", "10.66.0.2/24", "1500"  # what tarvikd sets up, copied for the anchor
TLS_BLOB = 128 << 20
TLS_DOWNLOADS = 4
FLOOD_PEERS = os.path.join(ROOT, "tests", "integration", "flood_peers.py")
FLOOD = (1000, 1000, 300)  # busy, idle, UDP: as in datapath_test.py
FLOOD_SINK = world.SPARE_ADDRS[0]
FLOOD_HOLD = 5  # seconds the flood is held before memory is read
RR_PEER = os.path.join(ROOT, "bench", "tunnel", "rr_peer.py")
RR_ADDR, RR_PORT, RR_COUNT = world.SPARE_ADDRS[2], 9200, 2000
UDP_COUNT = 5000
BASE_COMMIT = "ec472e51fc64c598adbda896ab3460771aaa2b65"  # the bridge through the SOCKS5 port
BEFORE_DIR = os.path.join(ROOT, ".cache", "bench-before")
PROFILE_SCENARIOS = ("tcp up 1", "https down 1", "udp")


def build_before():
    """tarvikd and tarvik_xray_config of BASE_COMMIT, built once in a worktree of their own."""
    src, build = os.path.join(BEFORE_DIR, "src"), os.path.join(BEFORE_DIR, "build")
    if not os.path.isdir(os.path.join(src, ".git")) and not os.path.isfile(os.path.join(src, ".git")):
        os.makedirs(BEFORE_DIR, exist_ok=True)
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", src, BASE_COMMIT], check=True)
    # lwIP's sources are fetched, never committed: the same pinned tree as ours.
    os.makedirs(os.path.join(src, "third_party"), exist_ok=True)
    link = os.path.join(src, "third_party", "src")
    if not os.path.exists(link):
        os.symlink(os.path.join(ROOT, "third_party", "src"), link)
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", "4", "--target", "tarvikd", "tarvik_xray_config"], check=True,
                   stdout=subprocess.DEVNULL)
    return build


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
    exits_through_server = True

    def __init__(self, w, build, doc, name="after", args=()):
        self.w, self.doc, self.name, self.args = w, doc, name, tuple(args)
        self.tarvikd = os.path.join(build, "helper", "tarvikd")
        self.sock = os.path.join(w.workdir, f"tarvikd-{name}.sock")
        self.proc = None

    def start(self):
        self.proc = self.w.start_tarvikd(self.tarvikd, self.sock, name=f"tarvikd-{self.name}", cpus=ENGINE_CPU,
                                         args=self.args)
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

    def data_path_pid(self):
        kids = children(self.proc.pid)
        return kids[0] if kids else None


class Anchor:
    name = "anchor"
    exits_through_server = True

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


class Kernel:
    """No engine: the client namespace's own routes take the flows over veth0 to the targets."""
    name = "kernel"
    exits_through_server = False

    def start(self):
        pass

    def stop(self):
        pass

    def pids(self):
        return []


class Profiler:
    """perf record on one process for the length of a scenario; the top entries afterwards."""

    def __init__(self, enabled):
        self.enabled, self.reports = enabled, {}

    def start(self, eng, label):
        pid = getattr(eng, "data_path_pid", lambda: None)()
        if not self.enabled or label not in PROFILE_SCENARIOS or not pid:
            return None
        os.makedirs(BEFORE_DIR, exist_ok=True)
        out = os.path.join(BEFORE_DIR, f"perf-{eng.name}-{label.replace(' ', '-')}.data")
        p = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(pid), "-o", out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return p, out, f"{eng.name} {label}"

    def stop(self, handle):
        if not handle:
            return
        p, out, key = handle
        p.send_signal(2)
        p.wait(30)
        if key in self.reports:
            return  # the first round's profile is kept
        r = subprocess.run(["perf", "report", "-i", out, "--no-children", "--percent-limit", "1.5", "--stdio",
                            "--sort", "dso,symbol", "-g", "none"], capture_output=True, text=True)
        self.reports[key] = [ln for ln in r.stdout.splitlines() if ln.strip() and not ln.startswith("#")][:18]

    def print(self):
        for key, lines in self.reports.items():
            print(f"\nprofile {key} (self time, share of samples)")
            for ln in lines:
                print("  " + ln.strip())


def iperf(w, eng, seconds, flows, reverse):
    args = ["taskset", "-c", OTHER_CPU, "iperf3", "-c", w.target_addr, "-t", str(seconds), "-J", "-P", str(flows)]
    if reverse:
        args.append("-R")
    cpu0 = cpu_seconds(eng.pids())
    r = client_run(w, args, seconds + 40)
    if r is None:
        return None
    cpu = cpu_seconds(eng.pids()) - cpu0
    try:
        end = json.loads(r.stdout)["end"]["sum_received"]
    except (ValueError, KeyError):
        print(f"  iperf3 failed: {r.stdout[-300:]} {r.stderr[-300:]}", file=sys.stderr)
        return None
    # The kernel alone has no process to charge.
    per_gb = cpu / (end["bytes"] / 1e9) if end["bytes"] and eng.pids() else None
    return {"Gbit/s": end["bits_per_second"] / 1e9, "cpu-s/GB": per_gb}


def client_run(w, argv, timeout):
    """argv in the client namespace, or None (said why) when it does not end in time: one stuck
    measurement costs its figure, not the run."""
    try:
        return w.run_in(w.client_ns, argv, check=False, timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"  {argv[3]} {' '.join(argv[4:])[:80]}: no end within {timeout} s", file=sys.stderr)
        return None


def latency(w):
    """64-byte request/response p50/p99 in ms, or None."""
    r = client_run(w, ["taskset", "-c", OTHER_CPU, sys.executable, RR_PEER, "measure", RR_ADDR,
                       str(RR_PORT), str(RR_COUNT)], 120)
    if r is None:
        return None
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        print(f"  latency failed: {r.stderr[-300:]}", file=sys.stderr)
        return None


def udp_echo(w, eng):
    """UDP round trips and a window of datagrams in flight, and the engine's CPU per thousand
    round trips over both, or None."""
    cpu0 = cpu_seconds(eng.pids())
    r = client_run(w, ["taskset", "-c", OTHER_CPU, sys.executable, RR_PEER, "udp", w.target_addr,
                       str(w.udp_echo_port), str(UDP_COUNT)], 300)
    if r is None:
        return None
    cpu = cpu_seconds(eng.pids()) - cpu0
    try:
        got = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        print(f"  udp failed: {r.stderr[-300:]}", file=sys.stderr)
        return None
    got["udp cpu-ms per k"] = cpu * 1000 / (2 * UDP_COUNT / 1000) if eng.pids() else None
    return got


def tls_download(w, eng):
    """One HTTPS download: inner TLS 1.3, so Vision goes direct (raw splice) for the bulk, when the
    server switches: "raw" says whether it did, from the server's CPU per GB (about 0.5 spliced,
    4-5 inside the outer TLS, whichever engine is the client)."""
    cpu0 = cpu_seconds(eng.pids())
    server0 = cpu_seconds([w.server_proc.pid])
    try:
        got = w.probe("get", f"https://{w.web_name}/blob/{TLS_BLOB}", "--ca", w.ca_file, "--timeout", 60,
                      timeout=120)
    except subprocess.TimeoutExpired:
        got = {"ok": False, "error": "no end within 120 s"}
    cpu = cpu_seconds(eng.pids()) - cpu0
    server = cpu_seconds([w.server_proc.pid]) - server0
    if not got.get("ok") or got["sha256"] != world.payload_sha256(TLS_BLOB):
        print(f"  {eng.name}: https download failed: {got}", file=sys.stderr)
        return None
    return {"Gbit/s": got["bytes"] * 8 / got["seconds"] / 1e9,
            "cpu-s/GB": cpu / (got["bytes"] / 1e9) if eng.pids() else None,
            "raw": server / (got["bytes"] / 1e9) < 2.0}


def flood_memory(w, eng):
    """Resident memory (MB) of the engine with the flood opened and held, or None.

    The sink lives only as long as one flood: it never reads, so the server's connections to it
    keep their full send queues, and once the engine goes they are orphans that the kernel keeps
    probing for minutes. Left to pile up across engines, they put the whole machine's TCP under
    memory pressure and every engine measured after them crawls. Its exit resets them all."""
    sink = w.add_service([sys.executable, FLOOD_PEERS, "sink", FLOOD_SINK, "9"], "flood-sink",
                         address=FLOOD_SINK)
    try:
        w.wait_tcp(w.inet_ns, FLOOD_SINK, 9)
        return _flood(w, eng)
    finally:
        w.stop(sink)


def _flood(w, eng):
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


def tcp_pressure():
    """The machine's TCP memory in pages, and the kernel's pressure threshold."""
    with open("/proc/net/sockstat") as f:
        used = int(next(line for line in f if line.startswith("TCP:")).split()[-1])
    with open("/proc/sys/net/ipv4/tcp_mem") as f:
        return used, int(f.read().split()[1])


SCENARIOS = [("tcp up 1", 1, False), ("tcp down 1", 1, True), ("tcp up 8", 8, False), ("tcp down 8", 8, True)]


def run_engine(w, eng, seconds, results, profiler, udp_only=False):
    r = results.setdefault(eng.name, {})
    used, pressure = tcp_pressure()
    if used > pressure // 2:  # the figures would show the machine, not the engine
        print(f"  warning: TCP memory at {used} pages, pressure starts at {pressure}", file=sys.stderr)
    eng.start()
    try:
        # The target must see the server's address, or the traffic did not take the tunnel.
        got = w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 20)
        want = w.server_addr if eng.exits_through_server else w.client_addr
        if got.get("text") != want:
            print(f"  {eng.name}: traffic does not take the expected way: {got}", file=sys.stderr)
            return
        time.sleep(1)
        if udp_only:
            h = profiler.start(eng, "udp")
            m = udp_echo(w, eng)
            profiler.stop(h)
            for k, v in (m or {}).items():
                r.setdefault(k, []).append(v)
            return
        idle = None
        if eng.pids():
            idle, pss, _ = memory_mb(eng.pids())
            r.setdefault("idle RSS MB", []).append(idle)
            r.setdefault("idle PSS MB", []).append(pss)
        for label, flows, reverse in SCENARIOS:
            h = profiler.start(eng, label)
            m = iperf(w, eng, seconds, flows, reverse)
            profiler.stop(h)
            for k, v in (m or {}).items():
                r.setdefault(f"{label} {k}", []).append(v)
        # The server switches a download to raw splicing only when one of its reads from the
        # target holds nothing but whole application-data records; when the early reads mix
        # records, the whole download stays inside the outer TLS at a third of the speed. That
        # is the server's timing, not the client's (after the same load it hits every engine
        # alike, a third to a half of the downloads), so each mode gets its own figures and the
        # share that stayed inside the TLS is counted.
        for i in range(TLS_DOWNLOADS):
            h = profiler.start(eng, "https down 1") if i == 0 else None
            m = tls_download(w, eng)
            profiler.stop(h)
            if not m:
                continue
            mode = "raw" if m.pop("raw") else "in TLS"
            r.setdefault("https in TLS share", []).append(0.0 if mode == "raw" else 1.0)
            for k, v in m.items():
                r.setdefault(f"https {mode} {k}", []).append(v)
        for k, v in (latency(w) or {}).items():
            r.setdefault(k, []).append(v)
        h = profiler.start(eng, "udp")
        m = udp_echo(w, eng)
        profiler.stop(h)
        for k, v in (m or {}).items():
            r.setdefault(k, []).append(v)
        if not eng.pids():
            return
        rss, pss, hwm = memory_mb(eng.pids())
        r.setdefault("loaded RSS MB", []).append(rss)
        r.setdefault("loaded PSS MB", []).append(pss)
        r.setdefault("peak RSS MB", []).append(hwm)
        flood = flood_memory(w, eng)
        r.setdefault("flood RSS MB", []).append(flood)
        if flood is not None and idle is not None:
            r.setdefault("flood KB per connection", []).append((flood - idle) * 1024 / sum(FLOOD))
    finally:
        eng.stop()
        time.sleep(0.5)


def med(v):
    v = [x for x in v if x is not None]
    return statistics.median(v) if v else None


def mean(v):
    v = [x for x in v if x is not None]
    return statistics.mean(v) if v else None


def fmt(x):
    return "-" if x is None else (f"{x:.3f}" if abs(x) < 10 else f"{x:.1f}")


def print_table(results):
    """Medians of every engine, then "after" (and the SOCKS5 hop) against each anchor as
    "times better": more throughput, fewer CPU-seconds per GB (= throughput per CPU-second), less
    memory, lower latency; and throughput as a share of the kernel's."""
    names = [n for n in ("after", "socks hop", "before", "anchor", "kernel") if n in results]
    pairs = [(a, b) for a, b in (("after", "before"), ("socks hop", "before"), ("after", "anchor"),
                                 ("after", "socks hop")) if a in results and b in results]
    keys = dict.fromkeys(k for n in names for k in results[n])
    head = f"{'figure':26s}" + "".join(f"{n:>10s}" for n in names)
    head += "".join(f"{a[:7] + ' vs ' + b[:6]:>18s}" for a, b in pairs)
    if "kernel" in results:
        head += f"{'of kernel':>11s}"
    print(head)
    for key in keys:
        pick = mean if key.endswith("share") else med
        vals = {n: pick(results[n].get(key, [])) for n in names}
        line = f"{key:26s}" + "".join(f"{fmt(vals[n]):>10s}" for n in names)
        for a_name, b_name in pairs:
            a, b = vals.get(a_name), vals.get(b_name)
            ratio = None
            if a and b and not key.endswith("share"):
                ratio = a / b if key.endswith(("Gbit/s", "kpps")) else b / a
            line += f"{fmt(ratio):>18s}"
        if "kernel" in results:
            a, k = vals.get("after"), vals.get("kernel")
            share = f"{100 * a / k:.0f}%" if a and k and key.endswith("Gbit/s") else "-"
            line += f"{share:>11s}"
        print(line)


def main():
    if os.geteuid() != 0:
        print("needs root")
        return 77
    flags = {a for a in sys.argv[1:] if a.startswith("--")}
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    rounds = int(args[1]) if len(args) > 1 else 3
    seconds = int(args[2]) if len(args) > 2 else 5
    if not os.path.exists(os.path.join(PEERS, "tun2socks")):
        print("tun2socks missing: scripts/fetch-peers --bench")
        return 1
    udp_only = "--udp-only" in flags
    before = None if "--no-before" in flags or udp_only else build_before()
    profiler = Profiler("--profile" in flags)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with world.World(PEERS, cpus=OTHER_CPU) as w:
        w.spawn(w.inet_ns, ["iperf3", "-s", "-B", w.target_addr], "iperf3", cpus=OTHER_CPU)
        w.wait_tcp(w.client_ns, w.target_addr, 5201)
        w.add_service([sys.executable, RR_PEER, "serve", RR_ADDR, str(RR_PORT)], "rr-peer", address=RR_ADDR)
        w.wait_tcp(w.inet_ns, RR_ADDR, RR_PORT)
        doc = w.xray_config(os.path.join(build, "tests", "tarvik_xray_config"))
        engines = [Ours(w, build, doc), Ours(w, build, doc, name="socks hop", args=["--socks-hop"])]
        if before:
            engines.append(Ours(w, before, doc, name="before"))
        engines += [Kernel()] if udp_only else [Anchor(w, doc), Kernel()]
        results = {}
        for rnd in range(rounds):
            for eng in engines if rnd % 2 == 0 else reversed(engines):  # none always goes first
                print(f"round {rnd + 1}/{rounds}: {eng.name}", file=sys.stderr, flush=True)
                run_engine(w, eng, seconds, results, profiler, udp_only)
        print_table(results)
        profiler.print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
