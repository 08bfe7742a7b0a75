#!/usr/bin/env python3
"""What failing closed costs in time, in a test world with two uplinks (tests/world):

    stop -> direct     from sending "stop" until a direct TCP connection to the target
                       succeeds (the firewall, routes, rules and resolver file all gone)
    switch -> tunnel   from moving the default route to the second uplink (the first loses its
                       carrier) until an HTTP request through the tunnel succeeds again
    start -> tunnel    from sending "start" until an HTTP request through the tunnel succeeds

Each is the median (and the worst) of ROUNDS rounds, polled every 10 ms. There is no anchor to
run beside it: the reference client with tun2socks has no firewall to remove, and after the
uplink switch its pinned host route never recovers at all (it loops into its own device).

How to run (as root, after a build with tarvikd and tarvik_xray_config; needs dnsmasq, nft):

    python3 bench/tunnel/failclosed_bench.py BUILD_DIR [ROUNDS]
"""
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "world"))
import world  # noqa: E402

PEERS = os.environ.get("TARVIK_PEERS_BIN", os.path.join(ROOT, ".cache", "bin"))
POLL = 0.01
LIMIT = 30.0

# Runs in the client namespace: retries one step until it works, prints the seconds it took.
POLLER = r"""
import socket, sys, time, urllib.request
what, host = sys.argv[1], sys.argv[2]
t0 = float(sys.argv[3])
deadline = time.time() + %(limit)f
while time.time() < deadline:
    try:
        if what == "direct":
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[4].encode())
            s.settimeout(0.2)
            s.connect((host, 80))
            s.close()
        else:
            urllib.request.urlopen("http://%%s/ip" %% host, timeout=0.5).read()
        print(time.time() - t0)
        sys.exit(0)
    except OSError:
        time.sleep(%(poll)f)
print("nan")
""" % {"limit": LIMIT, "poll": POLL}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    tarvikd = os.path.join(build, "helper", "tarvikd")
    tool = os.path.join(build, "tests", "tarvik_xray_config")
    with world.World(PEERS, uplinks=2) as w:
        sock = os.path.join(w.workdir, "tarvikd.sock")
        w.start_tarvikd(tarvikd, sock)
        doc = w.xray_config(tool)
        start = {"cmd": "start", "config": doc, "server_ip": w.server_addr}
        c = w.client_ns

        def until(what, t0, device="veth0"):
            r = w.run_in(c, [sys.executable, "-c", POLLER, what, w.target_addr, repr(t0), device],
                         timeout=LIMIT + 10)
            return float(r.stdout.strip())

        figures = {"start -> tunnel": [], "stop -> direct": [], "switch -> tunnel": []}
        for _ in range(rounds):
            t0 = time.time()
            if not world.helper_request(sock, start).get("ok"):
                raise SystemExit(f"start failed: {w.log('tarvikd')[-2000:]}")
            figures["start -> tunnel"].append(until("tunnel", t0))
            # Move to the second uplink, and back for the next round while down.
            w.run_in(w.inet_ns, ["ip", "link", "set", "toclient", "down"])
            t0 = time.time()
            w.run_in(c, ["ip", "route", "replace", "default", "via", world.SECOND_UPLINK[1], "dev", "veth1"])
            figures["switch -> tunnel"].append(until("tunnel", t0))
            t0 = time.time()
            world.helper_request(sock, {"cmd": "stop"})
            figures["stop -> direct"].append(until("direct", t0, "veth1"))
            w.run_in(w.inet_ns, ["ip", "link", "set", "toclient", "up"])
            w.run_in(c, ["ip", "route", "replace", "default", "via", w.gateway, "dev", "veth0"])

    print(f"{'figure':<18} {'median ms':>10} {'worst ms':>10}   ({rounds} rounds)")
    for name, values in figures.items():
        print(f"{name:<18} {statistics.median(values) * 1000:>10.1f} {max(values) * 1000:>10.1f}")


if __name__ == "__main__":
    main()
