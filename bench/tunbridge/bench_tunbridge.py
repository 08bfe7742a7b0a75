"""Benchmark of the TUN bridge, as root, in two throw-away namespaces (see tests/tunbridge/nsutil.py).

Every engine gets the same SOCKS5 server (Debian's dante-server), the same TUN MTU (1500) and the
same pinning: the engine on CPU 1, everything else on CPU 0. Rounds are interleaved (each round runs
every engine through every scenario) and the medians are reported, with our value, the anchor's
value from the same run and their ratio.

Anchor: xjasonlyu/tun2socks, taken from $TUN2SOCKS or .cache/bin/tun2socks when it was built from
the Go module proxy. Without it the anchor column is empty and only the ceiling (the same transfer
routed by the kernel over the veth, no TUN and no SOCKS5) is printed.

    python3 bench/tunbridge/bench_tunbridge.py BRIDGE_BINARY [ROUNDS]
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS = os.path.join(ROOT, "tests", "tunbridge")
sys.path.insert(0, TESTS)
import nsutil  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = "203.0.113.10"
SECONDS = 5
CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wakeups(pid):
    n = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if "ctxt_switches" in line:
                    n += int(line.split()[1])
    return n


class Engine:
    def __init__(self, name, ns, argv):
        self.name, self.ns, self.argv, self.proc = name, ns, argv, None

    def start(self):
        c = self.ns.client
        if self.argv:
            self.proc = subprocess.Popen(["ip", "netns", "exec", c, "taskset", "-c", "1", *self.argv],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if self.ns.ns(c, "ip", "link", "show", self.ns.tun, check=False).returncode == 0:
                    break
                time.sleep(0.05)
            self.ns.ns(c, "ip", "link", "set", self.ns.tun, "up")
            self.ns.ns(c, "ip", "addr", "add", "192.0.2.2/24", "dev", self.ns.tun)
            self.ns.ns(c, "ip", "route", "add", "203.0.113.0/24", "dev", self.ns.tun)
        else:  # the ceiling: plain routing over the veth
            self.ns.ns(c, "ip", "route", "add", "203.0.113.0/24", "via", nsutil.PROXY)
        time.sleep(0.3)

    def stop(self):
        c = self.ns.client
        self.ns.ns(c, "ip", "route", "del", "203.0.113.0/24", check=False)
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        time.sleep(0.3)

    @property
    def pid(self):
        return self.proc.pid if self.proc else None


def iperf(ns, eng, reverse, flows):
    args = ["taskset", "-c", "0", "iperf3", "-c", TARGET, "-t", str(SECONDS), "-J", "-P", str(flows)]
    if reverse:
        args.append("-R")
    cpu0 = cpu_seconds(eng.pid) if eng.pid else 0
    r = ns.ns(ns.client, *args, check=False, timeout=SECONDS + 30)
    cpu = (cpu_seconds(eng.pid) - cpu0) if eng.pid else None
    try:
        end = json.loads(r.stdout)["end"]["sum_received"]
    except (ValueError, KeyError):
        return None
    gbit = end["bits_per_second"] / 1e9
    per_gb = cpu / (end["bytes"] / 1e9) if cpu is not None and end["bytes"] else None
    return {"gbit": gbit, "cpu_s_per_gb": per_gb}


def client(ns, *args, timeout=60):
    return ns.ns(ns.client, "taskset", "-c", "0", sys.executable, os.path.join(HERE, "bench_client.py"),
                 *map(str, args), check=False, timeout=timeout)


def held_rss(ns, eng, kind, n):
    """RSS of the engine while n idle TCP connections (or UDP flows) are held open."""
    p = subprocess.Popen(["ip", "netns", "exec", ns.client, "taskset", "-c", "0", sys.executable,
                          os.path.join(HERE, "bench_client.py"), kind, str(n), "3"],
                         stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    time.sleep(1)
    rss = status(eng.pid, "VmRSS") / 1024 if eng.pid else None
    p.wait(60)
    try:
        ok = list(json.loads(line).values())[0]
    except ValueError:
        ok = 0
    return {"mb": rss, "ok": ok}


def run_engine(ns, eng, results):
    eng.start()
    try:
        r = results.setdefault(eng.name, {})
        if eng.pid:
            w0 = wakeups(eng.pid)
            time.sleep(10)
            r.setdefault("idle wakeups /10s", []).append(wakeups(eng.pid) - w0)
            r.setdefault("idle rss MB", []).append(status(eng.pid, "VmRSS") / 1024)
        for label, rev, flows in (("tcp up 1", False, 1), ("tcp down 1", True, 1),
                                  ("tcp up 8", False, 8), ("tcp down 8", True, 8)):
            m = iperf(ns, eng, rev, flows)
            if m:
                r.setdefault(label + " Gbit/s", []).append(m["gbit"])
                if m["cpu_s_per_gb"] is not None:
                    r.setdefault(label + " cpu-s/GB", []).append(m["cpu_s_per_gb"])
        out = client(ns, "rr", 3000)
        try:
            rr = json.loads(out.stdout)
            r.setdefault("rr p50 us", []).append(rr["p50_us"])
            r.setdefault("rr p99 us", []).append(rr["p99_us"])
        except ValueError:
            pass
        if eng.pid:
            t = held_rss(ns, eng, "hold", 1000)
            r.setdefault("1000 tcp conns MB", []).append(t["mb"])
            r.setdefault("1000 tcp conns ok", []).append(t["ok"])
            u = held_rss(ns, eng, "udp", 1000)
            r.setdefault("1000 udp flows MB", []).append(u["mb"])
            r.setdefault("1000 udp flows ok", []).append(u["ok"])
            r.setdefault("peak rss MB", []).append(status(eng.pid, "VmHWM") / 1024)
    finally:
        eng.stop()


def main():
    if os.geteuid() != 0:
        print("needs root")
        return 77
    bridge = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    t2s = os.environ.get("TUN2SOCKS") or os.path.join(ROOT, ".cache", "bin", "tun2socks")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proxy = f"socks5://{nsutil.PROXY}:{nsutil.SOCKS_PORT}"
    with nsutil.Namespaces("b") as ns:
        conf = nsutil.dante_config(ns.workdir)
        ns.popen(ns.server, ["prlimit", f"--nofile={hard}", "taskset", "-c", "0", "danted", "-f", conf,
                             "-p", os.path.join(ns.workdir, "d.pid")],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nsutil.wait_port(ns, ns.server, nsutil.PROXY, nsutil.SOCKS_PORT)
        servers = ns.popen(ns.server, ["taskset", "-c", "0", sys.executable, os.path.join(TESTS, "ns_servers.py")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        servers.stdout.readline()
        ns.popen(ns.server, ["taskset", "-c", "0", "iperf3", "-s", "-B", TARGET],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        engines = [Engine("tarvik", ns, [bridge, ns.tun, "1500", proxy, "warning"]),
                   Engine("tarvik-plain", ns, [bridge, ns.tun, "1500", proxy, "warning", "plain"])]
        if os.path.exists(t2s):
            engines.append(Engine("tun2socks", ns, [t2s, "-device", f"tun://{ns.tun}", "-mtu", "1500",
                                                   "-proxy", proxy, "-loglevel", "silent"]))
        engines.append(Engine("kernel", ns, None))
        results = {}
        for rnd in range(rounds):
            for eng in engines:
                print(f"round {rnd + 1}/{rounds}: {eng.name}", file=sys.stderr, flush=True)
                run_engine(ns, eng, results)
    print_table(results, "tun2socks" if any(e.name == "tun2socks" for e in engines) else None)
    return 0


def med(v):
    v = [x for x in v if x is not None]
    return statistics.median(v) if v else None


def fmt(x):
    return "-" if x is None else (f"{x:.3f}" if abs(x) < 10 else f"{x:.1f}")


def print_table(results, anchor):
    """One line per figure: every engine's median, then each of ours against the anchor as
    "times better" (more throughput; less cpu, memory, latency, wakeups)."""
    names = list(results)
    ours = [n for n in names if n.startswith("tarvik")]
    head = f"{'figure':24s}" + "".join(f"{n:>16s}" for n in names)
    head += "".join(f"{n + '/' + (anchor or 'tun2socks'):>26s}" for n in ours)
    print(head)
    for key in results[ours[0]]:
        line = f"{key:24s}" + "".join(f"{fmt(med(results[n].get(key, []))):>16s}" for n in names)
        lower_better = any(w in key for w in ("cpu", "MB", "us", "wakeups"))
        for n in ours:
            a = med(results[n].get(key, []))
            b = med(results.get(anchor, {}).get(key, [])) if anchor else None
            ratio = None
            if a and b:
                ratio = b / a if lower_better else a / b
            line += f"{(fmt(ratio) if anchor else 'no anchor'):>26s}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
