#!/usr/bin/env python3
"""The tunnel's network setup for real, inside a throw-away network namespace.

The test daemon (stand-in proxy core, real TUN device) runs under `ip netns exec`, so every
address, route and the resolver file it touches belong to the namespace: `ip netns exec` mounts
/etc/netns/NS/resolv.conf over /etc/resolv.conf. Its PATH holds only `ip`, so DNS always takes
the resolver-file path and no systemd-resolved outside the namespace is ever asked.

Needs root; skipped otherwise (in the test command, a failure).
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from product_doc import product_config  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from needs import missing  # noqa: E402

NS = "tarvik-netns-test"
SERVER = "203.0.113.7"
GATEWAY = "192.0.2.1"
# Odd bytes on purpose: the restore must be byte-exact.
ORIGINAL = b"# resolvers of the test namespace\r\nnameserver 192.0.2.53\nsearch example.test"
TUNNEL_TEXT = (
    b"# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored on "
    b"disconnect.\nnameserver 1.1.1.1\nnameserver 1.0.0.1\n"
)
CONFIG = product_config(SERVER, "7d2b0a51-0000-4000-8000-000000000001")
START = {"cmd": "start", "config": CONFIG, "server_ip": SERVER}
# The data path's uid is whichever one was free: only the start of its rule is fixed.
TUNNEL_RULES = ["29809: from all uidrange ",
                "29810: from all lookup main suppress_prefixlength 0",
                "29811: not from all fwmark 0x7476 lookup 29814"]


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=30)


def ns_ip(*argv):
    return run("ip", "-n", NS, *argv).stdout


class NetnsTest(unittest.TestCase):
    def setUp(self):
        self.testd = os.environ.get("TARVIKD_TESTD")
        self.assertTrue(self.testd and os.access(self.testd, os.X_OK), "TARVIKD_TESTD not set")
        with open("/etc/resolv.conf", "rb") as f:
            self.host_resolv = f.read()

        run("ip", "netns", "del", NS, check=False)  # left by an aborted run
        run("ip", "netns", "add", NS)
        self.addCleanup(run, "ip", "netns", "del", NS, check=False)
        # A default route through a gateway, as on an ordinary machine.
        ns_ip("link", "add", "veth0", "type", "veth", "peer", "name", "veth1")
        ns_ip("addr", "add", "192.0.2.10/24", "dev", "veth0")
        for link in ("lo", "veth0", "veth1"):
            ns_ip("link", "set", link, "up")
        ns_ip("route", "add", "default", "via", GATEWAY, "dev", "veth0")
        self.main_routes = self.routes()
        self.rules_before = {f: self.rules(f) for f in ("-4", "-6")}
        self.ruleset_before = self.ruleset()

        self.etc = f"/etc/netns/{NS}"
        os.makedirs(self.etc, exist_ok=True)
        self.addCleanup(shutil.rmtree, self.etc, ignore_errors=True)
        self.resolv = os.path.join(self.etc, "resolv.conf")
        with open(self.resolv, "wb") as f:
            f.write(ORIGINAL)

        self.dir = tempfile.mkdtemp(prefix="tarvik-netns-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(shutil.which("ip"), os.path.join(self.bin, "ip"))
        self.sock = os.path.join(self.dir, "tarvikd.sock")
        self.state = os.path.join(self.dir, "tarvikd.state")
        self.runs = 0

    def tearDown(self):
        # Runs before the cleanups, so the daemons are gone before their namespace.
        with open("/etc/resolv.conf", "rb") as f:
            self.assertEqual(f.read(), self.host_resolv, "host /etc/resolv.conf changed")

    # ---- the daemon ----

    def start_daemon(self):
        """Starts the test daemon in the namespace; returns (process, log path) once it answers."""
        self.runs += 1
        log_path = os.path.join(self.dir, f"daemon-{self.runs}.log")
        log = open(log_path, "wb")
        self.addCleanup(log.close)
        # ip netns exec and env both exec, so the pid is the daemon's own.
        proc = subprocess.Popen(
            ["ip", "netns", "exec", NS, "env", f"PATH={self.bin}", "TARVIK_TESTD_REAL_TUN=1",
             self.testd, "--socket", self.sock],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.end_daemon, proc)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                self.fail(f"daemon exited with {proc.returncode}: {self.read_log(log_path)}")
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(self.sock)
                return proc, log_path
            except OSError:  # not yet listening, or the socket file of a killed daemon
                time.sleep(0.05)
        self.fail("daemon did not listen within 15 s")

    @staticmethod
    def end_daemon(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)

    @staticmethod
    def read_log(path):
        with open(path, "r", errors="replace") as f:
            return f.read()

    def request(self, obj):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.sock)
            s.sendall(json.dumps(obj).encode() + b"\n")
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf)

    # ---- what the namespace looks like ----

    def routes(self):
        return [" ".join(l.split()) for l in ns_ip("-4", "route", "show").splitlines()]

    def rules(self, family):
        return [" ".join(l.split()) for l in ns_ip(family, "rule", "show").splitlines()]

    def tunnel_table(self, family):
        return [" ".join(l.split()) for l in ns_ip(family, "route", "show", "table", "29814").splitlines()]

    def ruleset(self):
        return run("ip", "netns", "exec", NS, "nft", "list", "ruleset").stdout

    def firewall(self):
        return "table inet tarvik" in self.ruleset()

    def resolv_bytes(self):
        with open(self.resolv, "rb") as f:
            return f.read()

    def assert_up(self):
        # The main table is the machine's own; the tunnel has a table and three rules of its own
        # in each family, and the firewall holds the rest.
        self.assertEqual([r for r in self.routes() if "dev tarvik0" not in r], self.main_routes)
        for family in ("-4", "-6"):
            rules = self.rules(family)
            for want in TUNNEL_RULES:
                self.assertTrue(any(r.startswith(want) for r in rules), (family, want, rules))
            self.assertEqual(self.tunnel_table(family), ["default dev tarvik0 scope link"
                                                         if family == "-4" else "default dev tarvik0 metric 1024 pref medium"])
        self.assertTrue(self.firewall())
        self.assertIn("inet 10.66.0.2/24", ns_ip("-4", "addr", "show", "dev", "tarvik0"))
        self.assertIn("mtu 1500", ns_ip("link", "show", "dev", "tarvik0"))
        self.assertEqual(self.resolv_bytes(), TUNNEL_TEXT)

    def assert_down(self, blocked=False):
        self.assertEqual(self.routes(), self.main_routes)
        for family in ("-4", "-6"):
            self.assertEqual(self.rules(family), self.rules_before[family])
            self.assertEqual(self.tunnel_table(family), [])
        self.assertEqual(self.resolv_bytes(), ORIGINAL)
        if blocked:
            self.assertTrue(self.firewall())
        else:
            self.assertEqual(self.ruleset(), self.ruleset_before)
        self.assertFalse(os.path.exists(self.state), "recovery record left behind")

    # ---- tests ----

    def test_start_then_stop_puts_everything_back(self):
        _, log = self.start_daemon()
        reply = self.request(START)
        self.assertTrue(reply.get("ok"), reply)
        self.assertTrue(reply.get("running"), reply)
        self.assertEqual(reply.get("server_ip"), SERVER)
        self.assert_up()
        self.assertTrue(os.path.exists(self.state), "no recovery record while up")
        self.assertEqual(os.stat(self.state).st_mode & 0o777, 0o600)

        reply = self.request({"cmd": "stop"})
        self.assertTrue(reply.get("ok"), reply)
        self.assertFalse(reply.get("running"), reply)
        self.assert_down()
        text = self.read_log(log)
        self.assertIn(f"tunnel up: server {SERVER} via {GATEWAY} dev veth0, dns file", text)
        self.assertIn("tunnel down", text)

    def test_next_start_cleans_up_after_kill(self):
        proc, _ = self.start_daemon()
        self.assertTrue(self.request(START).get("ok"))
        self.assert_up()

        proc.kill()
        proc.wait(timeout=10)
        # What a killed helper leaves: the device goes with its descriptor, the rest stays, the
        # firewall included.
        for want in TUNNEL_RULES:
            self.assertTrue(any(r.startswith(want) for r in self.rules("-4")), want)
        self.assertEqual(self.resolv_bytes(), TUNNEL_TEXT)
        self.assertTrue(self.firewall())

        _, log = self.start_daemon()
        self.assert_down(blocked=True)
        lines = [l for l in self.read_log(log).splitlines() if "recovered: " in l]
        self.assertEqual(len(lines), 1, self.read_log(log))
        self.assertIn(f"tunnel routes for {SERVER} removed; machine blocked", lines[0])
        self.assertTrue(self.request({"cmd": "status"}).get("blocked"))
        # The machine is usable again for a new tunnel.
        self.assertTrue(self.request(START).get("ok"))
        self.assert_up()
        self.assertTrue(self.request({"cmd": "stop"}).get("ok"))
        self.assert_down()


if __name__ == "__main__":
    if os.geteuid() != 0:
        missing("netns_test", "root")
    unittest.main(verbosity=2)
