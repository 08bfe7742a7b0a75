#!/usr/bin/env python3
"""Interop of our REALITY client (reality_tool) with the reference server on loopback: the
hybrid and the X25519 group, all three TLS 1.3 cipher suites, large transfers both ways, an HTTP
exchange, the not-REALITY cases and a ClientHello comparison with the reference client.
Exit 77 (skipped) when the peers are not built (scripts/fetch-peers) or node is missing."""

import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello_fingerprint as hf  # noqa: E402
import peers  # noqa: E402

TOOL = os.environ.get("TARVIK_REALITY_TOOL", "")
SUITES = {"TLS_AES_128_GCM_SHA256": "0x1301", "TLS_AES_256_GCM_SHA384": "0x1302",
          "TLS_CHACHA20_POLY1305_SHA256": "0x1303"}


class Interop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="reality-interop-")
        cls.p = peers.Peers(cls.workdir)
        cls.echo = peers.EchoServer()
        cls.blob = os.urandom(3 * 1024 * 1024 + 17)
        cls.http = peers.HttpServer(cls.blob)
        try:
            hybrid_target, cls.hybrid_events = cls.p.go_target("x25519mlkem768,x25519", "target-hybrid")
            x25519_target, _ = cls.p.go_target("x25519", "target-x25519")
            # A target that answers our hello with a retry request: unusable for the server.
            p256_target, _ = cls.p.go_target("p256", "target-p256")
            cls.servers = {"hybrid": cls.p.xray_server(hybrid_target, "xray-hybrid"),
                           "x25519": cls.p.xray_server(x25519_target, "xray-x25519"),
                           "p256": cls.p.xray_server(p256_target, "xray-p256")}
            for suite in SUITES:
                port = cls.p.node_target(suite, "target-" + suite)
                cls.servers[suite] = cls.p.xray_server(port, "xray-" + suite)
            for port in cls.servers.values():
                peers.wait_listening(port)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.p.close()
        cls.echo.close()
        cls.http.close()
        if os.environ.get("KEEP_LOGS"):
            print("logs in", cls.workdir, file=sys.stderr)
        else:
            shutil.rmtree(cls.workdir, ignore_errors=True)

    def run_tool(self, server, data, dest=None, sni=peers.SERVER_NAME, pbk=None, sid=peers.SHORT_ID, timeout=60):
        args = [TOOL, "--server", f"127.0.0.1:{self.servers[server]}", "--sni", sni,
                "--pbk", pbk or self.p.public_key, "--sid", sid, "--uuid", peers.USER_ID,
                "--dest", dest or f"127.0.0.1:{self.echo.port}"]
        r = subprocess.run(args, input=data, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr.decode()

    def handshake_line(self, err):
        m = re.search(r"handshake: suite=(0x[0-9a-f]{4}) group=(0x[0-9a-f]{4})", err)
        self.assertIsNotNone(m, err)
        return m.group(1), m.group(2)

    def test_hybrid_group_large_echo(self):
        data = os.urandom(16 * 1024 * 1024 + 5)
        rc, out, err = self.run_tool("hybrid", data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.handshake_line(err), ("0x1301", "0x11ec"))
        self.assertEqual(len(out), len(data))
        self.assertTrue(out == data, "echoed bytes differ")

    def test_x25519_group(self):
        data = os.urandom(2 * 1024 * 1024)
        rc, out, err = self.run_tool("x25519", data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.handshake_line(err), ("0x1301", "0x001d"))
        self.assertTrue(out == data, "echoed bytes differ")

    def test_every_cipher_suite(self):
        for suite, code in SUITES.items():
            with self.subTest(suite=suite):
                data = os.urandom(1024 * 1024 + 3)
                rc, out, err = self.run_tool(suite, data)
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.handshake_line(err), (code, "0x001d"))
                self.assertTrue(out == data, "echoed bytes differ")

    def test_http_exchange(self):
        dest = f"127.0.0.1:{self.http.port}"
        get = b"GET /blob HTTP/1.0\r\nHost: test\r\n\r\n"
        rc, out, err = self.run_tool("hybrid", get, dest=dest)
        self.assertEqual(rc, 0, err)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head.split(b"\r\n")[0])
        self.assertTrue(body == self.blob, "downloaded body differs")

        upload = os.urandom(5 * 1024 * 1024 + 1)
        post = b"POST /upload HTTP/1.0\r\nHost: test\r\nContent-Length: %d\r\n\r\n" % len(upload) + upload
        rc, out, err = self.run_tool("hybrid", post, dest=dest)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.endswith(hashlib.sha256(upload).hexdigest().encode()), out[-200:])

    def test_not_reality_fails_before_any_request(self):
        wrong_key = peers.Peers(self.workdir).public_key  # a valid key of another server
        cases = [
            ("wrong public key", {"pbk": wrong_key}, peers.SERVER_NAME),
            ("wrong short id", {"sid": "0123456789abcdee"}, peers.SERVER_NAME),
            ("unknown server name", {"sni": "other.local"}, "other.local"),
        ]
        for name, overrides, shown in cases:
            with self.subTest(name):
                before = self.echo.count()
                rc, out, err = self.run_tool("hybrid", b"GET / HTTP/1.0\r\n\r\n", **overrides)
                self.assertEqual(rc, 1, err)
                self.assertIn(f"reality: server did not prove itself (real certificate for {shown})", err)
                self.assertEqual(out, b"")
                self.assertEqual(self.echo.count(), before, "a request reached the destination")
        # The target saw our hellos but never a finished handshake carrying data from us.
        with open(self.hybrid_events) as f:
            carried = [line for line in f if line.startswith("ok") and not line.rstrip().endswith(" 0")]
        self.assertEqual(carried, [])

    def test_unusable_target_means_fallback(self):
        # Authenticated, but the target's hello is a retry request: the server falls back and
        # passes it through, which only the real site would send.
        before = self.echo.count()
        rc, out, err = self.run_tool("p256", b"x")
        self.assertEqual(rc, 1, err)
        self.assertIn("reality: server did not prove itself (hello retry request for test.local)", err)
        self.assertEqual((out, self.echo.count()), (b"", before))

    def test_client_hello_matches_reference_client(self):
        catcher = hf.HelloCatcher()
        try:
            socks = self.p.xray_client(catcher.port, "xray-client")
            for _ in range(2):
                with socket.create_connection(("127.0.0.1", socks), timeout=10) as s:
                    s.sendall(b"\x05\x01\x00")
                    s.recv(2)
                    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", self.echo.port))
                    catcher.wait(len(catcher.records) + 1)
            theirs = catcher.wait(2)[:2]
            self.servers["catcher"] = catcher.port
            for _ in range(2):
                self.run_tool("catcher", b"x", timeout=20)
            ours = catcher.wait(4)[2:4]
        finally:
            catcher.close()
        self.assertEqual(len(theirs), 2)
        self.assertEqual(len(ours), 2)
        t = [hf.parse(r) for r in theirs]
        o = [hf.parse(r) for r in ours]
        self.assertEqual(hf.summary(o[0]), hf.summary(t[0]))
        self.assertEqual(hf.ja4(o[0]), hf.ja4(t[0]))
        self.assertEqual(hf.summary(o[0]), hf.summary(o[1]))
        # Both permute their extensions per connection.
        for pair in (t, o):
            self.assertNotEqual([e for e, _ in pair[0]["exts"]], [e for e, _ in pair[1]["exts"]])
        print("ja4:", hf.ja4(o[0]), file=sys.stderr)


if __name__ == "__main__":
    missing = [p for p in (peers.XRAY, peers.GO_TARGET, TOOL) if not os.path.exists(p)]
    if missing or not shutil.which("node"):
        needs.missing("reality_interop", ", ".join(map(str, missing or ["node"])) + " (scripts/fetch-peers)")
    unittest.main(verbosity=2)
