#!/usr/bin/env python3
"""The network settings sent with "start", for real: the real tarvikd in the routed world of
tests/world, with a LAN beside the client's uplink and a resolver of the test's own.

The client's uplink also carries 192.168.77.0/24, where the router answers on a TCP port (the
LAN host, say a printer). A second dnsmasq on a spare address of the router is the user's own
resolver: it alone knows the name mine.tarvik.test, and the server passes DNS to it as asked.
The router counts what arrives from the client outside the core's own connection to the server.

Steps, in name order: with the local network shared (the default) the LAN host answers while up;
with it closed ("local_network": "off") the LAN host is refused at once and the tunnel still
carries; with the user's resolver ("dns") the resolver file names it, a lookup is answered by it
through the tunnel, and a query to another resolver is refused and reaches none; a start
with settings tarvikd does not take is refused and leaves the running tunnel as it was.

Needs root, nft, dnsmasq and the peers of scripts/fetch-peers; skipped otherwise (in the test
command, a failure). Environment: TARVIKD, TARVIK_XRAY_CONFIG, TARVIK_PEERS_BIN.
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
WAIT = 30.0

LAN_CLIENT, LAN_HOST, LAN_PORT = "192.168.77.2", "192.168.77.1", 631
MY_RESOLVER = worldmod.SPARE_ADDRS[3]
MY_NAME = "mine.tarvik.test"
HEADER = (b"# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored on "
          b"disconnect.\n")

LEAKWATCH = """
table inet leakwatch {
    counter leaks {}
    set seen { type ipv4_addr . inet_proto . inet_service; flags dynamic; size 256; }
    chain watch {
        type filter hook prerouting priority -300; policy accept;
        iifname != "toclient" accept
        ip daddr %(server)s tcp dport %(port)d accept
        ip6 saddr fe80::/10 accept
        ip6 daddr { fe80::/10, ff02::/16 } accept
        counter name leaks
        meta l4proto { tcp, udp } add @seen { ip daddr . meta l4proto . th dport }
    }
}
"""





class NetworkSettingsTest(unittest.TestCase):
    """One world and one helper for the whole class; the steps run in name order."""

    @classmethod
    def setUpClass(cls):
        for name, path in (("TARVIKD", TARVIKD), ("TARVIK_XRAY_CONFIG", XRAY_CONFIG)):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{name} not set to an executable")
        cls.w = worldmod.World(PEERS, direct_dns=[MY_RESOLVER]).open()
        try:
            w = cls.w
            w.run_in(w.client_ns, ["ip", "addr", "add", f"{LAN_CLIENT}/24", "dev", "veth0"])
            w.run_in(w.inet_ns, ["ip", "addr", "add", f"{LAN_HOST}/24", "dev", "toclient"])
            w.add_listener(LAN_HOST, LAN_PORT, "lan-host")
            w.add_service(["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                           "--no-poll", "--bind-interfaces", f"--listen-address={MY_RESOLVER}", "--port=53",
                           "--user=root", "--pid-file=", "--log-queries", "--log-facility=-",
                           "--local=/tarvik.test/", "--cache-size=0",
                           f"--host-record={MY_NAME},{w.target_addr}"], "my-resolver", address=MY_RESOLVER)
            worldmod.wait_until("my resolver answers",
                       lambda: w.probe("dns", MY_RESOLVER, MY_NAME, "--timeout", 2).get("addresses") == [w.target_addr])
            w.run_in(w.inet_ns, ["nft", "-f", "-"], input=LEAKWATCH % {"server": w.server_addr, "port": w.server_port})
            cls.sock = os.path.join(w.workdir, "tarvikd.sock")
            cls.doc = w.xray_config(XRAY_CONFIG)
            cls.daemon = w.start_tarvikd(TARVIKD, cls.sock)
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("TARVIK_TEST_VERBOSE"):
            print("\n--- tarvikd\n" + cls.w.log("tarvikd")[-4000:], file=sys.stderr)
        cls.w.close()

    # ---- helpers ----

    def start(self, **settings):
        req = {"cmd": "start", "config": self.doc, "server_ip": self.w.server_addr, **settings}
        return worldmod.helper_request(self.sock, req)

    def assertStarted(self, reply):
        self.assertTrue(reply.get("ok"), f"{reply}\n{self.w.log('tarvikd')[-3000:]}")

    def assertTunnelCarries(self):
        w = self.w
        worldmod.wait_until("traffic through the tunnel",
                   lambda: w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 5, timeout=30).get("text", "")
                   .strip() == w.server_addr)

    def lan_host(self):
        return self.w.probe("attempts", LAN_HOST, LAN_PORT, "--timeout", 2, timeout=30)

    def leaks(self):
        w = self.w
        out = json.loads(w.run_in(w.inet_ns, ["nft", "-j", "list", "counter", "inet", "leakwatch", "leaks"]).stdout)
        return next(i["counter"]["packets"] for i in out["nftables"] if "counter" in i)

    def reset_leaks(self):
        self.w.run_in(self.w.inet_ns, ["nft", "reset", "counter", "inet", "leakwatch", "leaks"])
        self.w.run_in(self.w.inet_ns, ["nft", "flush", "set", "inet", "leakwatch", "seen"])

    def resolv(self):
        with open(self.w.resolv_path(), "rb") as f:
            return f.read()

    # ---- the steps ----

    def test_1_the_local_network_is_shared_by_default(self):
        self.assertTrue(self.lan_host()["tcp"], "the LAN host must answer without the tunnel")
        self.assertStarted(self.start())
        self.assertTunnelCarries()
        got = self.lan_host()
        self.assertTrue(got["tcp"], got)

    def test_2_closed_local_network(self):
        self.assertStarted(self.start(local_network="off"))
        self.assertTunnelCarries()
        t0 = time.monotonic()
        got = self.lan_host()
        self.assertFalse(got["tcp"], got)
        # Refused here, not left to time out.
        self.assertLess(time.monotonic() - t0, 10)
        self.assertNotIn("timed out", got.get("tcp_error", ""), got)

    def test_3_the_users_resolver(self):
        w = self.w
        self.assertStarted(self.start(dns=MY_RESOLVER))
        self.assertEqual(self.resolv(), HEADER + f"nameserver {MY_RESOLVER}\n".encode())
        self.assertTunnelCarries()
        self.reset_leaks()

        got = w.probe("resolve", MY_NAME, timeout=30)
        self.assertEqual(got.get("addresses"), [w.target_addr], got)
        # It came through the tunnel: the resolver saw the server ask.
        log = w.log("my-resolver")
        self.assertIn(f"query[A] {MY_NAME} from {w.server_addr}", log)

        # Another resolver is refused, and neither it nor anything on the way hears of it.
        before = w.log("dnsmasq").count("other.tarvik.test")
        got = w.probe("dns", w.dns_addr, "other.tarvik.test", "--timeout", 3, timeout=30)
        self.assertFalse(got.get("ok"), got)
        self.assertEqual(w.log("dnsmasq").count("other.tarvik.test"), before)
        self.assertEqual(self.leaks(), 0, self.w.run_in(self.w.inet_ns, ["nft", "list", "set", "inet", "leakwatch",
                                                                         "seen"]).stdout)

    def test_4_settings_it_does_not_take_leave_the_tunnel_alone(self):
        w = self.w
        for settings, error in (({"dns": "127.0.0.1"}, "dns: not allowed: 127.0.0.1 (loopback)"),
                                ({"dns": "10.66.0.1"}, "dns: not allowed: 10.66.0.1 (the tunnel's own subnet)"),
                                ({"dns": "1.1.1.1,1.0.0.1,9.9.9.9,8.8.8.8"}, "dns: at most 3 servers"),
                                ({"local_network": "maybe"}, "local_network: not on or off")):
            reply = self.start(**settings)
            self.assertFalse(reply.get("ok"), reply)
            self.assertEqual(reply.get("error"), error)
        self.assertEqual(self.resolv(), HEADER + f"nameserver {MY_RESOLVER}\n".encode())
        self.assertTunnelCarries()
        self.assertTrue(worldmod.helper_request(self.sock, {"cmd": "stop"}).get("ok"))
        self.assertTrue(self.lan_host()["tcp"], "the LAN host answers again after stop")


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS, ("dnsmasq", "nft"))
    if need:
        missing("network_settings_test", need)
    unittest.main(verbosity=2)
