#!/usr/bin/env python3
"""The whole tunnel: the real tarvikd in the client namespace of a test world (tests/world), the
reference server with the Vision user in its server namespace, and the targets between them.

The tunnel is started with the document the desktop program builds (tarvik_xray_config), then
everything an application would do is checked from the client namespace: downloads by name
(DNS through the tunnel, answered by the world's dnsmasq via the server's port-53 redirect), HTTP
and HTTPS (inner TLS 1.3, so Vision switches to direct), an upload, UDP echo, the exit address,
200 connections at once, the counters, a server that dies mid-transfer, and "stop" putting routes
and the resolver file back byte for byte.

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

# Odd bytes on purpose (CR, no final newline): the restore must be byte-exact.
HOME_RESOLV = b"# home resolver of the test world\r\nnameserver 203.0.113.53\nsearch tarvik.test"
BIG = 8 << 20



class TunnelTest(unittest.TestCase):
    """One world and one tunnel for the whole class; the tests run in name order, "stop" last."""

    @classmethod
    def setUpClass(cls):
        cls.wm = worldmod
        for name, path in (("TARVIKD", TARVIKD), ("TARVIK_XRAY_CONFIG", XRAY_CONFIG)):
            if not os.access(path, os.X_OK):
                raise RuntimeError(f"{name} not set to an executable")
        cls.w = worldmod.World(PEERS, server_loglevel="debug").open()
        try:
            cls._start()
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def _start(cls):
        w = cls.w
        with open(w.resolv_path(), "wb") as f:
            f.write(HOME_RESOLV)
        cls.routes_before = cls.routes()
        cls.sock = os.path.join(w.workdir, "tarvikd.sock")
        cls.daemon = w.start_tarvikd(TARVIKD, cls.sock)
        cls.doc = w.xray_config(XRAY_CONFIG)
        reply = cls.request({"cmd": "start", "config": cls.doc, "server_ip": w.server_addr})
        if not reply.get("ok"):
            raise RuntimeError(f"start failed: {reply}\n{w.log('tarvikd')}")
        cls.leaks_before = cls.unrouted()
        # By address, so that a tunnel carrying nothing fails here at once, not in every test
        # after a resolver time-out.
        got = w.probe("get", f"http://{w.target_addr}/ip", "--timeout", 15)
        if not got.get("ok"):
            raise RuntimeError(f"the tunnel carries no traffic: {got}\n{w.log('tarvikd')[-3000:]}")

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("TARVIK_TEST_VERBOSE"):
            print("\n--- tarvikd\n" + cls.w.log("tarvikd")[-4000:], file=sys.stderr)
        cls.w.close()

    # ---- helpers ----

    @classmethod
    def request(cls, obj):
        return cls.wm.helper_request(cls.sock, obj)

    @classmethod
    def routes(cls):
        out = cls.w.run_in(cls.w.client_ns, ["ip", "-4", "route", "show"]).stdout
        return sorted(" ".join(line.split()) for line in out.splitlines())

    @classmethod
    def unrouted(cls):
        """Packets the inet router dropped for want of a route: anything leaking past the tunnel
        (to a public resolver, say) lands here, since no namespace has a route out."""
        text = cls.w.run_in(cls.w.inet_ns, ["cat", "/proc/net/netstat"]).stdout.splitlines()
        for names, values in zip(text[::2], text[1::2]):
            if names.startswith("IpExt:"):
                return int(dict(zip(names.split()[1:], values.split()[1:]))["InNoRoutes"])
        raise AssertionError("no IpExt counters")

    def probe(self, *args, timeout=60):
        return self.w.probe(*args, timeout=timeout)

    def assertOk(self, answer, what):
        self.assertTrue(answer.get("ok"), f"{what}: {answer}\n--- tarvikd\n{self.w.log('tarvikd')[-2000:]}")

    def dns_queries_from(self, addr):
        return [l for l in self.w.log("dnsmasq").splitlines() if "query[" in l and l.endswith(" from " + addr)]

    # ---- the tunnel at work ----

    def test_1_downloads_by_name(self):
        w = self.w
        client_queries = len(self.dns_queries_from(w.client_addr))
        want = self.wm.payload_sha256(BIG)
        for url in (w.http_url(f"/blob/{BIG}"), w.https_url(f"/blob/{BIG}")):
            with self.subTest(url=url):
                seen = len(w.log("server"))
                got = self.probe("get", url, "--ca", w.ca_file, "--timeout", 30)
                self.assertOk(got, url)
                self.assertEqual((got["bytes"], got["sha256"]), (BIG, want))
        # The server saw the inner TLS 1.3. Whether it then goes direct downwards depends on how
        # its reads fall on record boundaries, so that is not asserted; our side's switch is
        # (test_3). Either way the content was checked above.
        self.assertIn("XtlsFilterTls found tls 1.3", w.log("server")[seen:])
        # The name was resolved through the tunnel: asked by the server, never by the client.
        self.assertTrue(self.dns_queries_from(w.server_addr), w.log("dnsmasq"))
        self.assertEqual(len(self.dns_queries_from(w.client_addr)), client_queries)

    def test_2_exit_address_is_the_server(self):
        for url in (self.w.http_url("/ip"), self.w.https_url("/ip")):
            got = self.probe("get", url, "--ca", self.w.ca_file, "--timeout", 20)
            self.assertOk(got, url)
            self.assertEqual(got["text"], self.w.server_addr)

    def test_3_upload(self):
        for url in (self.w.http_url("/upload"), self.w.https_url("/upload")):
            with self.subTest(url=url):
                seen = len(self.w.log("server"))
                got = self.probe("upload", url, BIG, "--ca", self.w.ca_file, "--timeout", 30)
                self.assertOk(got, url)
                self.assertEqual(got["answer"], self.wm.payload_sha256(BIG))
        # Uploading over inner TLS 1.3, our side ends its padded frames with "direct" (command 2)
        # and goes raw.
        self.assertRegex(self.w.log("server")[seen:], r"Xtls Unpadding new block, content \d+ padding \d+ command 2")

    def test_4_udp_and_dns(self):
        w = self.w
        self.assertOk(self.probe("udp", w.target_addr, w.udp_echo_port, 20, "--timeout", 15), "udp echo")
        with open(w.resolv_path(), "rb") as f:
            resolvers = [l.split()[1] for l in f.read().decode().splitlines() if l.startswith("nameserver")]
        self.assertEqual(resolvers, ["1.1.1.1", "1.0.0.1"])
        from_server = len(self.dns_queries_from(w.server_addr))
        for server in resolvers:
            with self.subTest(server=server):
                got = self.probe("dns", server, "exit.tarvik.test", "--timeout", 15)
                self.assertOk(got, f"dns via {server}")
                self.assertEqual(got["addresses"], [w.server_addr])
        self.assertEqual(len(self.dns_queries_from(w.server_addr)), from_server + 2, w.log("dnsmasq"))
        self.assertEqual(self.unrouted(), self.leaks_before, "a packet left the tunnel")

    def test_5_parallel_connections(self):
        got = self.probe("parallel", f"http://{self.w.target_addr}/blob/65536", 200, "--timeout", 40, timeout=60)
        self.assertOk(got, "200 connections")

    def test_6_status_counters_grow(self):
        before = self.request({"cmd": "status"})
        self.assertTrue(before.get("running"), before)
        self.assertOk(self.probe("upload", self.w.http_url("/upload"), 1 << 20), "upload")
        self.assertOk(self.probe("get", self.w.http_url(f"/blob/{1 << 20}")), "download")
        after = self.request({"cmd": "status"})
        self.assertGreaterEqual(after["up"] - before["up"], 1 << 20, after)
        self.assertGreaterEqual(after["down"] - before["down"], 1 << 20, after)

    def test_7_server_dies_mid_transfer(self):
        w = self.w
        # Paced at 2 MB/s, so it is still running when the server goes (half a minute in all).
        argv = ["ip", "netns", "exec", w.client_ns, sys.executable, self.wm.PROBE, "get",
                w.http_url("/blob/67108864?rate=2000000"), "--timeout", 60]
        down_before = self.request({"cmd": "status"})["down"]
        p = subprocess.Popen(list(map(str, argv)), stdout=subprocess.PIPE, text=True)
        try:
            # Under way: half a second's worth has come down the tunnel.
            deadline = time.monotonic() + 30
            while self.request({"cmd": "status"})["down"] - down_before < 1 << 20:
                if p.poll() is not None or time.monotonic() > deadline:
                    self.fail("the download did not get going: %s" % self.w.log("tarvikd")[-2000:])
                time.sleep(0.05)
            w.kill_server()
            # The probe's own limit is 60 s of silence: ending well before it means the close
            # came through.
            try:
                out, _ = p.communicate(timeout=40)
            except subprocess.TimeoutExpired:
                self.fail("the download still hangs 40 s after the server died")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        got = json.loads(out)
        self.assertFalse(got.get("ok"), got)
        self.assertGreater(got["bytes"], 0, got)
        self.assertIsNone(self.daemon.poll(), "tarvikd died")
        self.assertTrue(self.request({"cmd": "status"}).get("running"))
        # Once the server is back, new connections go through again.
        w.start_server()
        deadline = time.monotonic() + 30
        while True:
            got = self.probe("get", w.http_url("/ip"), "--timeout", 10)
            if got.get("ok") or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertOk(got, "download after the server came back")

    def test_8_stop_puts_everything_back(self):
        reply = self.request({"cmd": "stop"})
        self.assertTrue(reply.get("ok") and not reply.get("running"), reply)
        self.assertEqual(self.routes(), self.routes_before)
        with open(self.w.resolv_path(), "rb") as f:
            self.assertEqual(f.read(), HOME_RESOLV)
        links = self.w.run_in(self.w.client_ns, ["ip", "link", "show"]).stdout
        self.assertNotIn("tarvik0", links)
        # And the client is back on its home network.
        got = self.probe("get", self.w.http_url("/ip"), "--timeout", 10)
        self.assertOk(got, "home address")
        self.assertEqual(got["text"], self.w.client_addr)


if __name__ == "__main__":
    need = worldmod.missing_need(PEERS)
    if need:
        missing("tunnel_test", need)
    unittest.main(verbosity=2)
