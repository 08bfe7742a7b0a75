"""The bridge between a real TUN device and a real SOCKS5 server (Debian's dante), in two
namespaces this test creates and removes. Needs root; skipped otherwise (in the test command, a failure)."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nsutil  # noqa: E402

CASES = ["download4", "download6", "upload4", "upload6", "halfclose4", "halfclose6", "refused",
         "udp4", "udp6", "dns", "dns6", "parallel", "malformed"]


def run_mode(ns, bridge_bin, mode, failures):
    """Every case against one bridge; "offload" is the default device mode, "plain" the fallback."""
    print(f"== {mode}")
    errlog = open(os.path.join(ns.workdir, f"bridge-{mode}.log"), "w+")
    argv = [bridge_bin, ns.tun, "1500", f"socks5://{nsutil.PROXY}:1080", "info"]
    if mode == "plain":
        argv.append("plain")
    bridge = ns.popen(ns.client, argv, stdout=subprocess.PIPE, stderr=errlog, text=True)
    if bridge.stdout.readline().strip() != "ready":
        errlog.seek(0)
        failures.append(f"{mode}: bridge did not start: " + errlog.read())
        return
    ns.route_into_tun()
    for case in CASES:
        t0 = time.monotonic()
        r = ns.ns(ns.client, sys.executable, os.path.join(HERE, "ns_client.py"), case,
                  check=False, timeout=120)
        took = time.monotonic() - t0
        status = "ok" if r.returncode == 0 else "FAILED"
        print(f"{case:12s} {status} ({took:.1f}s) {r.stdout.strip()} {r.stderr.strip()[-400:]}")
        if r.returncode != 0:
            failures.append(f"{mode}: {case}")

    # The device disappears with the bridge, and the bridge reports what it dropped.
    bridge.terminate()
    bridge.wait(10)
    if ns.ns(ns.client, "ip", "link", "show", ns.tun, check=False).returncode == 0:
        failures.append(f"{mode}: device left behind")
    errlog.seek(0)
    m = re.search(r"stopped: (.*)", errlog.read())
    if not m:
        failures.append(f"{mode}: no summary line from the bridge")
    else:
        summary = m.group(1)
        print("bridge:", summary)
        counts = {k: int(v) for k, v in re.findall(r"dropped (\w[\w ]*?) (\d+)", summary)}
        for reason, least in (("fragment", 3), ("bad length", 2), ("truncated", 1)):
            if counts.get(reason, 0) < least:
                failures.append(f"{mode}: dropped {reason}: {counts.get(reason)} < {least}")
    if bridge.returncode != 0:
        failures.append(f"{mode}: bridge exit {bridge.returncode}")


def main():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        needs.missing("bridge_ns_test", "root and /dev/net/tun")
    if subprocess.run(["which", "danted"], capture_output=True).returncode != 0:
        needs.missing("bridge_ns_test", "danted (dante-server)")
    bridge_bin = os.environ["TUNBRIDGE_RUN"]
    failures = []
    with nsutil.Namespaces("t") as ns:
        ns.start_dante()
        servers = ns.popen(ns.server, [sys.executable, os.path.join(HERE, "ns_servers.py")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if servers.stdout.readline().strip() != "ready":
            print("FAIL: targets did not start")
            return 1
        for mode in ("offload", "plain"):
            run_mode(ns, bridge_bin, mode, failures)
    if failures:
        print("FAILED:", ", ".join(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
