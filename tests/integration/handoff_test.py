#!/usr/bin/env python3
"""The bridge's TCP connections and UDP flows handed to the core inside the data path, through
the real tarvikd in a test world (tests/world) with the reference server and its Vision user.

Bulk data goes both ways and is compared byte for byte (sha256 at both ends), the app's FIN
first while the server still echoes. (The other order, and resets, are in
tests/tunbridge/handoff_core_test.cpp with a direct outbound: over Vision the server's outer
close_notify ends the whole connection, with the handoff as through the SOCKS5 port.) A connection held open through the tunnel shows no TCP
connection to the SOCKS5 port (the handoff carries it), and a local program is still served by
that loopback listener, leaving through the tunnel.

UDP: datagrams of every size from one byte to the largest unfragmented one at MTU 1500, and
answers that come back in IP fragments, echoed byte for byte in lock step; a UDP flow held open
rides a sequenced-packet pair inside the data path and no SOCKS5 association; DNS through the
tunnel still answers.

Needs root, dnsmasq and the peers of scripts/fetch-peers; skipped otherwise (in the test command, a failure).
Environment: TARVIKD, TARVIK_XRAY_CONFIG, TARVIK_PEERS_BIN.
"""
import json
import os
import subprocess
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
PEER_SCRIPT = os.path.join(HERE, "handoff_peers.py")
PEER_ADDR, PEER_PORT = worldmod.SPARE_ADDRS[1], 9100
SOCKS_PORT = 1080
BULK = 24 << 20  # each way: several seconds of the stack's and the core's buffers
UDP_ROUNDS = 600  # round trips, through every size of the probe's several times
WAIT = 90


class HandoffTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, path in (("TARVIKD", TARVIKD), ("TARVIK_XRAY_CONFIG", XRAY_CONFIG)):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{name} not set to an executable")
        cls.w = worldmod.World(PEERS).open()
        try:
            w = cls.w
            w.add_service([sys.executable, PEER_SCRIPT, "serve", PEER_ADDR, str(PEER_PORT)], "handoff-peer",
                          address=PEER_ADDR)
            w.wait_tcp(w.inet_ns, PEER_ADDR, PEER_PORT)
            cls.sock = os.path.join(w.workdir, "tarvikd.sock")
            w.start_tarvikd(TARVIKD, cls.sock)
            doc = w.xray_config(XRAY_CONFIG)
            reply = worldmod.helper_request(cls.sock, {"cmd": "start", "config": doc, "server_ip": w.server_addr})
            if not reply.get("ok"):
                raise RuntimeError(f"start failed: {reply}\n{w.log('tarvikd')}")
            got = w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 15)
            if got.get("text") != w.server_addr:
                raise RuntimeError(f"the tunnel carries no traffic: {got}\n{w.log('tarvikd')[-3000:]}")
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def app(self, *args):
        r = self.w.run_in(self.w.client_ns, [sys.executable, PEER_SCRIPT, "app", *map(str, args)], timeout=WAIT,
                          check=False)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:] + self.w.log("tarvikd")[-2000:])
        return r.stdout.strip().splitlines()[-1]

    def test_app_fin_first_while_the_server_sends(self):
        got = json.loads(self.app("echo", PEER_ADDR, PEER_PORT, BULK))
        self.assertEqual(got["echo_bytes"], BULK)
        self.assertEqual(got["echo_sha"], got["sent_sha"])

    def test_tunnel_connections_do_not_use_the_socks_port(self):
        p = subprocess.Popen(["ip", "netns", "exec", self.w.client_ns, sys.executable, PEER_SCRIPT, "app", "hold",
                              PEER_ADDR, str(PEER_PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(p.stdout.readline().strip(), "ready")
            ss = self.w.run_in(self.w.client_ns, ["ss", "-Htn", "state", "established"]).stdout
            self.assertIn(f"{PEER_ADDR}:{PEER_PORT}", ss)  # the app's own connection, through tarvik0
            self.assertNotIn(f":{SOCKS_PORT} ", ss)
        finally:
            p.stdin.close()
            p.wait(WAIT)

    def held(self, kind, addr, port):
        return subprocess.Popen(["ip", "netns", "exec", self.w.client_ns, sys.executable, PEER_SCRIPT, "app", kind,
                                 addr, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def test_udp_datagrams_of_every_size_come_back_byte_exact(self):
        w = self.w
        got = w.probe("udp", w.target_addr, w.udp_echo_port, UDP_ROUNDS, "--timeout", 15, timeout=WAIT)
        self.assertTrue(got.get("ok"), f"{got}\n{w.log('tarvikd')[-2000:]}")
        self.assertEqual(got["echoed"], UDP_ROUNDS)

    def test_udp_flows_ride_a_pair_not_the_socks_port(self):
        w = self.w
        p = self.held("udp-hold", w.target_addr, w.udp_echo_port)
        try:
            self.assertEqual(p.stdout.readline().strip(), "ready")
            tcp = w.run_in(w.client_ns, ["ss", "-Htn", "state", "established"]).stdout
            self.assertNotIn(f":{SOCKS_PORT} ", tcp)  # no association's control connection
            udp = w.run_in(w.client_ns, ["ss", "-Hun"]).stdout
            self.assertNotIn("127.0.0.1:", udp)  # nor its relay socket
            unix = w.run_in(w.client_ns, ["ss", "-Hxa"]).stdout
            self.assertIn("u_seq", unix)  # the flow's pair inside the data path
        finally:
            p.stdin.close()
            p.wait(WAIT)
            p.stdout.close()

    def pairs_of_flows(self):
        unix = self.w.run_in(self.w.client_ns, ["ss", "-Hxa"]).stdout
        return sum(1 for line in unix.splitlines() if line.startswith("u_seq"))

    def test_dns_through_the_tunnel_answers_and_its_flow_ends(self):
        before = self.pairs_of_flows()
        for _ in range(3):  # each query a DNS-only flow of its own
            got = self.w.probe("dns", "1.1.1.1", "exit.tarvik.test", "--timeout", 15)
            self.assertTrue(got.get("ok"), f"{got}\n{self.w.log('tarvikd')[-2000:]}")
            self.assertEqual(got["addresses"], [self.w.server_addr])
        # The answer ends a DNS-only flow at once, long before the idle timeout (a minute) would.
        deadline = time.monotonic() + 10
        while self.pairs_of_flows() > before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(self.pairs_of_flows(), before, "a DNS-only flow outlived its answer")

    def test_local_program_served_by_the_loopback_listener(self):
        self.assertEqual(self.app("socks", SOCKS_PORT, self.w.target_addr, 80), self.w.server_addr)


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS)
    if need:
        missing("handoff_test", need)
    unittest.main(verbosity=2)
