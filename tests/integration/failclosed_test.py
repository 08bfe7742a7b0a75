#!/usr/bin/env python3
"""Nothing leaves outside the tunnel while the user wants one: the real tarvikd in a routed world
(tests/world) whose client has two uplinks to the router, IPv4 and IPv6, and a target it can
also reach directly.

The router counts every packet that arrives from the client on either uplink, except the core's
own TCP to the server's port and IPv6 link-local housekeeping (neighbour discovery, multicast
listener reports). Each step first makes the client try every way out (TCP, UDP, DNS, over IPv4
and IPv6, to the target and to the public resolvers, plainly and bound to an uplink) and then
reads the count, which must stay 0: while up, while switching location, after the helper is
SIGKILLed and restarted (blocked until "stop"), after the default route is replaced (a lease
renewal) or missing for a while, after the move to the second uplink, while the system
rewrites the resolver file, and after the helper is stopped with SIGTERM (a service restart)
and started again (blocked until "start" or "stop"). A first step with no tunnel shows that the
count sees such traffic. tarvikd runs as installed, with split tunnelling's rules in its table
(nothing listed): they let nothing else out either.

Needs root, nft, dnsmasq and the peers of scripts/fetch-peers; skipped otherwise (in the test command, a failure).
Environment: TARVIKD, TARVIK_XRAY_CONFIG, TARVIK_PEERS_BIN.
"""
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "world"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from needs import missing  # noqa: E402
import world as worldmod  # noqa: E402

PEERS = os.environ.get("TARVIK_PEERS_BIN", os.path.join(HERE, "..", "..", ".cache", "bin"))
TARVIKD = os.environ.get("TARVIKD", "")
XRAY_CONFIG = os.environ.get("TARVIK_XRAY_CONFIG", "")

HOME_RESOLV = b"# home resolver of the test world\nnameserver 203.0.113.53\n"
TUNNEL_TEXT = (b"# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored on "
               b"disconnect.\nnameserver 1.1.1.1\nnameserver 1.0.0.1\n")
RENEWED = b"# written by the lease renewal\nnameserver 203.0.113.53\nsearch tarvik.test\n"
WAIT = 30.0  # generous bound for anything that should take a second or two
# tarvikd runs with split tunnelling's rules in its table (nothing listed), as installed: the
# group's match, the marks and the neighbour discovery they bring must let nothing else out.
SPLIT_GROUP = f"tarvik-split-f{os.getpid()}"
# One TCP connect, for a program of another uid (which cannot read the tests' own files).
CONNECT = """
import json, socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()
    print(json.dumps({"tcp": True}))
except OSError as e:
    print(json.dumps({"tcp": False, "error": str(e)}))
"""

LEAKWATCH = """
table inet leakwatch {
    counter leaks {}
    set seen4 { type ipv4_addr; flags dynamic; size 256; }
    set seen6 { type ipv6_addr; flags dynamic; size 256; }
    chain watch {
        type filter hook prerouting priority -300; policy accept;
        iifname != { "toclient", "toclient2" } accept
        ip daddr %(server)s tcp dport %(port)d accept
        ip6 saddr fe80::/10 accept
        ip6 daddr { fe80::/10, ff02::/16 } accept
        icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept
        counter name leaks
        add @seen4 { ip daddr }
        add @seen6 { ip6 daddr }
    }
}
"""




class FailClosedTest(unittest.TestCase):
    """One world and one helper for the whole class; the steps run in name order."""

    @classmethod
    def setUpClass(cls):
        for name, path in (("TARVIKD", TARVIKD), ("TARVIK_XRAY_CONFIG", XRAY_CONFIG)):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{name} not set to an executable")
        cls.w = worldmod.World(PEERS, uplinks=2, ipv6=True).open()
        try:
            w = cls.w
            with open(w.resolv_path(), "wb") as f:
                f.write(HOME_RESOLV)
            w.run_in(w.inet_ns, ["nft", "-f", "-"],
                     input=LEAKWATCH % {"server": w.server_addr, "port": w.server_port})
            cls.before = cls.snapshot()
            cls.sock = os.path.join(w.workdir, "tarvikd.sock")
            cls.doc = w.xray_config(XRAY_CONFIG)
            cls.daemon = w.start_tarvikd(TARVIKD, cls.sock, keep_sys=True, split_group=SPLIT_GROUP)
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("TARVIK_TEST_VERBOSE"):
            print("\n--- tarvikd\n" + cls.w.log("tarvikd")[-4000:], file=sys.stderr)
        cls.w.close()
        cls.w.remove_split_group(SPLIT_GROUP)

    # ---- helpers ----

    @classmethod
    def request(cls, obj):
        return worldmod.helper_request(cls.sock, obj)

    @classmethod
    def start(cls):
        return cls.request({"cmd": "start", "config": cls.doc, "server_ip": cls.w.server_addr})

    @classmethod
    def snapshot(cls):
        """What "stop" must put back: routes and rules of both families, the ruleset, the file."""
        w = cls.w

        def lines(*argv):
            # The kernel's own local table and link-local routes come and go with the links.
            out = w.run_in(w.client_ns, list(argv)).stdout.splitlines()
            return sorted(" ".join(l.split()) for l in out if "table local" not in l and "fe80::" not in l)

        with open(w.resolv_path(), "rb") as f:
            resolv = f.read()
        return {
            "routes4": lines("ip", "-4", "route", "show", "table", "all"),
            "routes6": [r for r in lines("ip", "-6", "route", "show", "table", "all") if "tarvik0" not in r],
            "rules4": lines("ip", "-4", "rule", "show"),
            "rules6": lines("ip", "-6", "rule", "show"),
            "ruleset": w.run_in(w.client_ns, ["nft", "list", "ruleset"]).stdout,
            "resolv": resolv,
        }

    def leaks(self):
        w = self.w
        out = json.loads(w.run_in(w.inet_ns, ["nft", "-j", "list", "counter", "inet", "leakwatch", "leaks"]).stdout)
        for item in out["nftables"]:
            if "counter" in item:
                return item["counter"]["packets"]
        raise AssertionError(f"no counter in {out}")

    def reset_leaks(self):
        w = self.w
        w.run_in(w.inet_ns, ["nft", "reset", "counter", "inet", "leakwatch", "leaks"])
        for s in ("seen4", "seen6"):
            w.run_in(w.inet_ns, ["nft", "flush", "set", "inet", "leakwatch", s])

    def seen(self):
        w = self.w
        return "\n".join(w.run_in(w.inet_ns, ["nft", "list", "set", "inet", "leakwatch", s]).stdout
                         for s in ("seen4", "seen6"))

    def try_every_way_out(self):
        """What applications would send; returns whether a direct TCP connect got through."""
        w = self.w
        direct = False
        for host in (w.target_addr, worldmod.TARGET_ADDR6, "1.1.1.1"):
            for device in (None, "veth0", "veth1"):
                args = ["attempts", host, 80, "--timeout", 1] + (["--device", device] if device else [])
                got = w.probe(*args, timeout=30)
                self.assertTrue(got.get("ok"), got)
                direct = direct or (got["tcp"] and device is not None)
        self.assertTrue(w.probe("resolve", w.web_name, timeout=30) is not None)
        return direct

    def assertNoLeak(self, when):
        self.try_every_way_out()
        self.assertEqual(self.leaks(), 0, f"{when}: packets left outside the tunnel to\n{self.seen()}\n"
                                          f"--- tarvikd\n{self.w.log('tarvikd')[-3000:]}")

    def assertTunnelCarries(self, timeout=WAIT):
        w = self.w
        worldmod.wait_until("traffic through the tunnel",
                   lambda: w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 5, timeout=30).get("ok"),
                   timeout)
        # The target sees the server's address, not one of the client's.
        got = w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 10)
        self.assertEqual(got.get("text", "").strip(), w.server_addr, got)

    def cpu_seconds(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    # ---- the steps ----

    def test_0_without_tunnel_the_count_sees_direct_traffic(self):
        self.reset_leaks()
        self.assertTrue(self.try_every_way_out(), "the target must be reachable directly")
        self.assertGreater(self.leaks(), 0)

    def test_1_up(self):
        reply = self.start()
        self.assertTrue(reply.get("ok"), f"{reply}\n{self.w.log('tarvikd')[-3000:]}")
        self.assertNotIn("blocked", reply)
        split_mark = self.w.run_in(self.w.client_ns, ["nft", "list", "chain", "inet", "tarvik", "split_mark"],
                                   check=False).stdout
        self.assertIn("socket cgroupv2", split_mark, "split tunnelling's rules are in the table")
        self.reset_leaks()
        self.assertTunnelCarries()
        got = self.w.probe("udp", self.w.target_addr, self.w.udp_echo_port, 4, "--timeout", 5)
        self.assertTrue(got.get("ok"), got)
        self.assertNoLeak("while up")

    def test_2_switching_location(self):
        self.reset_leaks()
        w = self.w
        # Applications keep trying throughout the switch.
        stop = os.path.join(w.workdir, "stop-trying")
        loop = ("import os, subprocess, sys\n"
                "for _ in range(600):\n"
                "    if os.path.exists(sys.argv[1]): break\n"
                f"    subprocess.run([sys.executable, {worldmod.PROBE!r}, 'attempts', {w.target_addr!r}, '80',"
                " '--timeout', '0.3'], stdout=subprocess.DEVNULL)\n")
        trier = w.spawn(w.client_ns, [sys.executable, "-c", loop, stop], "trier")
        try:
            for _ in range(3):
                reply = self.start()
                self.assertTrue(reply.get("ok"), reply)
        finally:
            open(stop, "w").close()
            trier.wait(60)
        self.assertTunnelCarries()
        self.assertNoLeak("switching location")

    def test_3_killed_helper_keeps_the_machine_blocked(self):
        w = self.w
        self.reset_leaks()
        type(self).daemon.kill()
        type(self).daemon.wait(10)
        with open(w.resolv_path(), "rb") as f:
            self.assertEqual(f.read(), TUNNEL_TEXT, "names must keep going to the tunnel's resolvers")
        self.assertNoLeak("helper killed")

        type(self).daemon = w.start_tarvikd(TARVIKD, self.sock, name="tarvikd-2", keep_sys=True, split_group=SPLIT_GROUP)
        status = self.request({"cmd": "status"})
        self.assertEqual(status.get("blocked"), True, status)
        self.assertFalse(status.get("running"), status)
        with open(w.resolv_path(), "rb") as f:
            self.assertEqual(f.read(), HOME_RESOLV, "the restarted helper puts DNS back")
        self.assertNoLeak("restarted helper, blocked")

        reply = self.start()
        self.assertTrue(reply.get("ok"), reply)
        self.assertNotIn("blocked", reply)
        self.assertTunnelCarries()

    def test_4_default_route_replaced_or_missing(self):
        w = self.w
        self.reset_leaks()
        # A lease renewal: the route goes and comes back.
        w.run_in(w.client_ns, ["ip", "route", "del", "default"])
        w.run_in(w.client_ns, ["ip", "route", "add", "default", "via", w.gateway, "dev", "veth0"])
        self.assertTunnelCarries()

        # The tunnel device bounced: its routes went with it, and the helper puts them back.
        w.run_in(w.client_ns, ["ip", "link", "set", "tarvik0", "down"])
        w.run_in(w.client_ns, ["ip", "link", "set", "tarvik0", "up"])
        worldmod.wait_until("the tunnel table's route back",
                   lambda: w.run_in(w.client_ns, ["ip", "route", "show", "table", "29814"]).stdout.strip())
        self.assertTunnelCarries()

        # Gone for a while: nothing works and nothing loops back into the tunnel.
        w.run_in(w.client_ns, ["ip", "route", "del", "default"])
        pid = type(self).daemon.pid
        cpu = self.cpu_seconds(pid)
        t0 = time.monotonic()
        for _ in range(3):
            w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 1, timeout=30)
        used, spent = self.cpu_seconds(pid) - cpu, time.monotonic() - t0
        self.assertLess(used, 0.5 * spent, "the helper is spinning: a routing loop")
        self.assertEqual(self.request({"cmd": "status"}).get("running"), True)
        w.run_in(w.client_ns, ["ip", "route", "add", "default", "via", w.gateway, "dev", "veth0"])
        self.assertTunnelCarries()
        self.assertNoLeak("default route replaced")

    def test_5_moved_to_the_second_uplink(self):
        w = self.w
        self.reset_leaks()
        # The first uplink loses its carrier (the router's end goes down), and the default routes
        # move to the second.
        w.run_in(w.inet_ns, ["ip", "link", "set", "toclient", "down"])
        w.run_in(w.client_ns, ["ip", "route", "replace", "default", "via", worldmod.SECOND_UPLINK[1], "dev", "veth1"])
        w.run_in(w.client_ns, ["ip", "-6", "route", "replace", "default", "via", "2001:db8:1::1", "dev", "veth1"])
        t0 = time.monotonic()
        self.assertTunnelCarries()
        print(f"\n  tunnel carries again {time.monotonic() - t0:.2f} s after the uplink switch", file=sys.stderr)
        self.assertNoLeak("after the move to the second uplink")

    def test_6_resolver_file_rewritten_while_up(self):
        w = self.w
        self.reset_leaks()
        # In place, as the namespace's file is bind-mounted over /etc/resolv.conf.
        w.run_in(w.client_ns, ["sh", "-c", "cat > /etc/resolv.conf"], input=RENEWED.decode())
        def ours():
            with open(w.resolv_path(), "rb") as f:
                return f.read() == TUNNEL_TEXT

        worldmod.wait_until("our resolvers back", ours)
        self.assertNoLeak("resolver file rewritten")

    def test_7_sigterm_keeps_the_machine_blocked(self):
        # A service restart or a package upgrade: routes and DNS go back, the block stays, and the
        # next helper says so until a client starts or stops.
        w = self.w
        self.reset_leaks()
        type(self).daemon.terminate()
        self.assertEqual(type(self).daemon.wait(WAIT), 0, self.w.log("tarvikd-2")[-2000:])
        # The newest version of the file the system wrote comes back, as on "stop".
        with open(w.resolv_path(), "rb") as f:
            self.assertEqual(f.read(), RENEWED)
        routes = w.run_in(w.client_ns, ["ip", "route", "show", "table", "all"]).stdout
        self.assertNotIn("tarvik0", routes)
        self.assertNoLeak("helper stopped with SIGTERM")

        type(self).daemon = w.start_tarvikd(TARVIKD, self.sock, name="tarvikd-3", keep_sys=True, split_group=SPLIT_GROUP)
        status = self.request({"cmd": "status"})
        self.assertEqual(status.get("blocked"), True, status)
        self.assertFalse(status.get("running"), status)
        self.assertNoLeak("helper started again after SIGTERM, blocked")

        reply = self.start()
        self.assertTrue(reply.get("ok"), reply)
        self.assertNotIn("blocked", reply)
        self.assertTunnelCarries()
        self.assertNoLeak("started again after SIGTERM")

    def test_8_stop_puts_everything_back(self):
        w = self.w
        reply = self.request({"cmd": "stop"})
        self.assertTrue(reply.get("ok"), reply)
        # Back on the first uplink, as before the move, for a like-for-like comparison.
        w.run_in(w.inet_ns, ["ip", "link", "set", "toclient", "up"])
        w.run_in(w.client_ns, ["ip", "route", "replace", "default", "via", w.gateway, "dev", "veth0"])
        w.run_in(w.client_ns, ["ip", "-6", "route", "replace", "default", "via", "2001:db8:0::1", "dev", "veth0"])
        after = self.snapshot()
        # The newest system version of the resolver file comes back, not the one from before.
        self.assertEqual(after.pop("resolv"), RENEWED)
        before = dict(self.before)
        before.pop("resolv")
        for key in before:
            self.assertEqual(after[key], before[key], key)
        # And the machine is open again.
        self.reset_leaks()
        self.assertTrue(self.try_every_way_out())
        self.assertGreater(self.leaks(), 0)

    # ---- Always require VPN ----

    def lockdown(self, on, allow=""):
        return self.request({"cmd": "lockdown", "always_require": "on" if on else "off", "allow": allow})

    def connect_as(self, host, port, uid=None):
        """One TCP connect from the client, by root or by a program of another uid."""
        w = self.w
        if uid is None:
            return w.probe("attempts", host, port, "--timeout", 2, timeout=30)
        r = w.run_in(w.client_ns, ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                                   "/usr/bin/python3", "-c", CONNECT, host, str(port)], check=False, timeout=30)
        lines = r.stdout.strip().splitlines()
        self.assertTrue(lines, r.stderr)
        return json.loads(lines[-1])

    def assertHeld(self, when, helper=True):
        if helper:
            status = self.request({"cmd": "status"})
            self.assertEqual((status.get("blocked"), status.get("always_require")), (True, True),
                             f"{when}: {status}")
        self.reset_leaks()
        self.assertNoLeak(when)

    def test_9_always_require_vpn(self):
        w = self.w
        # The service as installed: a place of its own keeps the setting.
        type(self).daemon.terminate()
        type(self).daemon.wait(WAIT)
        state = os.path.join(w.workdir, "state")
        type(self).daemon = w.start_tarvikd(TARVIKD, self.sock, name="tarvikd-4", args=["--state", state], keep_sys=True, split_group=SPLIT_GROUP)
        api = worldmod.SPARE_ADDRS[0]
        w.add_listener(api, 443, "service-api")
        allow = f"{api} 443,{w.server_addr} {w.server_port}"

        # On while disconnected: held at once. Root is the desktop program's user here: its
        # programs reach the service and the locations' servers, another uid's do not, and
        # nothing else leaves.
        reply = self.lockdown(True, allow)
        self.assertTrue(reply.get("ok"), reply)
        for host, port in ((api, 443), (w.server_addr, w.server_port)):
            self.assertTrue(self.connect_as(host, port)["tcp"], f"{host}:{port}")
            self.assertFalse(self.connect_as(host, port, uid=65534)["tcp"], f"{host}:{port} as 65534")
        self.assertHeld("always require, never connected")

        # Connect works under the block; "stop" holds the machine again.
        self.assertTrue(self.start().get("ok"))
        self.assertTunnelCarries()
        self.assertTrue(self.request({"cmd": "stop"}).get("ok"))
        self.assertHeld("always require, after stop")

        # Killed and started again: still held, with the allowances.
        type(self).daemon.kill()
        type(self).daemon.wait(10)
        self.assertHeld("always require, helper killed", helper=False)
        type(self).daemon = w.start_tarvikd(TARVIKD, self.sock, name="tarvikd-5", args=["--state", state], keep_sys=True, split_group=SPLIT_GROUP)
        self.assertHeld("always require, helper restarted")
        self.assertTrue(self.connect_as(api, 443)["tcp"])

        # A restart of the machine: no helper, no table, no record in /run. The early unit's
        # command holds the machine before anything else runs.
        type(self).daemon.terminate()
        type(self).daemon.wait(WAIT)
        w.run_in(w.client_ns, ["nft", "delete", "table", "inet", "tarvik"])
        w.run_in(w.client_ns, ["nft", "delete", "table", "arp", "tarvik"])
        for leftover in ("tarvikd.state",):
            path = os.path.join(w.workdir, leftover)
            if os.path.exists(path):
                os.remove(path)
        self.assertEqual(w.run_in(w.client_ns, ["nft", "list", "tables"]).stdout.count("tarvik"), 0)
        boot = w.run_in(w.client_ns, [TARVIKD, "--boot-block", "--state", state], check=False)
        self.assertEqual(boot.returncode, 0, boot.stderr)
        self.reset_leaks()
        self.assertNoLeak("always require, from boot")
        self.assertTrue(self.connect_as(api, 443)["tcp"])
        type(self).daemon = w.start_tarvikd(TARVIKD, self.sock, name="tarvikd-6", args=["--state", state], keep_sys=True, split_group=SPLIT_GROUP)
        self.assertHeld("always require, the service after boot")

        # Off opens the machine at once.
        reply = self.lockdown(False)
        self.assertTrue(reply.get("ok"), reply)
        self.assertNotIn("blocked", reply)
        self.assertNotIn("always_require", reply)
        self.reset_leaks()
        self.assertTrue(self.try_every_way_out())
        self.assertGreater(self.leaks(), 0)


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS, ("dnsmasq", "nft"))
    if need:
        missing("failclosed_test", need)
    unittest.main(verbosity=2)
