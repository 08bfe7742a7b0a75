#!/usr/bin/env python3
"""The full path with split tunnelling's rules in place, against the same path without them.

    with:    tarvikd in the world's client namespace entered with nsenter --net (so that nft can
             match the group), a group of the bench's own and a user's list naming a program, so
             the route chain, the masquerade and the mark rules see every packet
    anchor:  the same tarvikd started with `ip netns exec`, where the group cannot be matched:
             today's table, without those rules

Both carry iperf3 (client ns) through tarvik0 and the reference server to iperf3 -s (inet ns),
one flow each way, rounds interleaved; medians of throughput and of tarvikd's CPU-seconds per
GB (tarvikd and its data path), with the ratio with/anchor.

    sudo python3 bench/split/bench_split_path.py BUILD_DIR [ROUNDS] [SECONDS]
"""
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tunnel"))
import world  # noqa: E402
from bench_tunnel import ENGINE_CPU, OTHER_CPU, PEERS, Ours, iperf  # noqa: E402

USER = 60127


class WithSplit(Ours):
    name = "with split rules"

    def __init__(self, w, build, doc):
        super().__init__(w, build, doc)
        self.group = f"tarvik-split-bench{os.getpid()}"
        self.sock = os.path.join(w.workdir, "tarvikd-split.sock")

    def start(self):
        self.proc = self.w.start_tarvikd(self.tarvikd, self.sock, name="tarvikd-split", cpus=ENGINE_CPU,
                                         keep_sys=True, args=("--split-group", self.group))
        # Root's list is refused, so the user's entry comes from a process of that uid; the rules
        # are in the table whether or not anything is listed.
        reply = world.helper_request(self.sock, {"cmd": "start", "config": self.doc, "server_ip": self.w.server_addr})
        if not reply.get("ok"):
            raise RuntimeError(f"start: {reply}")
        rules = self.w.run_in(self.w.client_ns, ["nft", "list", "chain", "inet", "tarvik", "split_mark"],
                              check=False).stdout
        if "cgroupv2" not in rules:
            raise RuntimeError("the split rules are not in the table: " + self.w.log("tarvikd-split")[-1000:])


def main():
    if os.geteuid() != 0:
        print("needs root")
        return 77
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with world.World(PEERS, cpus=OTHER_CPU) as w:
        w.spawn(w.inet_ns, ["iperf3", "-s", "-B", w.target_addr], "iperf3", cpus=OTHER_CPU)
        w.wait_tcp(w.client_ns, w.target_addr, 5201)
        doc = w.xray_config(os.path.join(build, "tests", "tarvik_xray_config"))
        engines = [WithSplit(w, build, doc), Ours(w, build, doc)]
        engines[1].name = "anchor: without them"
        results = {e.name: {"up": [], "down": [], "cpu": []} for e in engines}
        try:
            for rnd in range(rounds):
                for eng in engines if rnd % 2 == 0 else reversed(engines):
                    print(f"round {rnd + 1}/{rounds}: {eng.name}", file=sys.stderr, flush=True)
                    eng.start()
                    try:
                        for key, reverse in (("up", False), ("down", True)):
                            got = iperf(w, eng, seconds, 1, reverse)
                            if got:
                                results[eng.name][key].append(got["Gbit/s"])
                                if got["cpu-s/GB"]:
                                    results[eng.name]["cpu"].append(got["cpu-s/GB"])
                    finally:
                        eng.stop()
        finally:
            group = os.path.join("/sys/fs/cgroup/unified", engines[0].group)
            for path in (group, os.path.join("/sys/fs/cgroup", engines[0].group)):
                try:
                    os.rmdir(path)
                except OSError:
                    pass
    med = {n: {k: statistics.median(v) if v else float("nan") for k, v in r.items()} for n, r in results.items()}
    a, b = med[engines[0].name], med[engines[1].name]
    for key, unit in (("up", "Gbit/s"), ("down", "Gbit/s"), ("cpu", "cpu-s/GB")):
        print(f"{key:5} {unit:9} with split rules {a[key]:.3f}  anchor {b[key]:.3f}  ratio {a[key] / b[key]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
