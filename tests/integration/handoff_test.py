#!/usr/bin/env python3
"""The bridge's TCP connections handed to the core inside the data path, through the real
tarvikd in a test world (tests/world) with the reference server and its Vision user.

Bulk data goes both ways and is compared byte for byte (sha256 at both ends), the app's FIN
first while the server still echoes. (The other order, and resets, are in
tests/tunbridge/handoff_core_test.cpp with a direct outbound: over Vision the server's outer
close_notify ends the whole connection, with the handoff as through the SOCKS5 port.) A connection held open through the tunnel shows no TCP
connection to the SOCKS5 port (the handoff carries it), and a local program is still served by
that loopback listener, leaving through the tunnel.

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
            w.start_tarvikd(TARVIKD, cls.sock, args=("--tcp-handoff",))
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

    def test_local_program_served_by_the_loopback_listener(self):
        self.assertEqual(self.app("socks", SOCKS_PORT, self.w.target_addr, 80), self.w.server_addr)


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS)
    if need:
        missing("handoff_test", need)
    unittest.main(verbosity=2)
