#!/usr/bin/env python3
"""Our proxy core with the Vision flow against the reference server, all on 127.0.0.1: a SOCKS5
client through tarvik_proxy_run to plain TCP and to local TLS servers. Plain traffic stays
padded or plain in both directions; inner TLS 1.3 makes both directions go raw (also when the
client's handshake end and its data come in one write), and big transfers must arrive
byte-exact with the connection ending cleanly (the server's trailing outer alert must not reach
the inner TLS). Also TLS 1.2 inside (no switch), 50 parallel connections and a server stopped
mid-transfer. Exit 77 (skipped) without the peers (scripts/fetch-peers)."""

import collections
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import needs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reality"))
sys.path.insert(0, HERE)
import peers  # noqa: E402
from interop_test import vision_server  # noqa: E402

RUNNER = os.environ.get("TARVIK_PROXY_RUN", "")
BLOB = os.urandom(20 * 1024 * 1024 + 13)
TIMEOUT = 30


class Target:
    """Line protocol over TCP or TLS: "PING" answers "PONG" and reads the next line; "GET n
    [notify]" answers the first n bytes of BLOB and closes (with the TLS close_notify only when
    asked); "PUT n" reads n bytes and answers their SHA-256; "ECHO" echoes until the client's
    FIN."""

    def __init__(self, context=None):
        self.context = context
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, raw):
        raw.settimeout(TIMEOUT)
        try:
            c = self.context.wrap_socket(raw, server_side=True) if self.context else raw
            words = [b"PING"]
            while words[0] == b"PING":
                line = b""
                while not line.endswith(b"\n"):
                    chunk = c.recv(1)
                    if not chunk:
                        return
                    line += chunk
                words = line.split()
                if words[0] == b"PING":
                    c.sendall(b"PONG\n")
            if words[0] == b"GET":
                c.sendall(BLOB[:int(words[1])])
                if self.context and b"notify" in words:
                    c = c.unwrap()
            elif words[0] == b"PUT":
                left, h = int(words[1]), hashlib.sha256()
                while left:
                    chunk = c.recv(min(left, 1 << 16))
                    if not chunk:
                        return
                    h.update(chunk)
                    left -= len(chunk)
                c.sendall(h.hexdigest().encode())
            elif words[0] == b"ECHO":
                while True:
                    chunk = c.recv(1 << 16)
                    if not chunk:
                        break
                    c.sendall(chunk)
            c.close()
        except (OSError, ValueError, IndexError):
            raw.close()

    def close(self):
        self.sock.close()


def tls_context(workdir, max_version):
    cert, key = os.path.join(workdir, "inner.crt"), os.path.join(workdir, "inner.key")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=inner.test"],
                       check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.maximum_version = max_version
    return ctx


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Runner:
    def __init__(self, workdir, doc):
        path = os.path.join(workdir, "ours.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        self.log = os.path.join(workdir, "ours.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([RUNNER, path], stdout=subprocess.PIPE, stderr=log)
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("runner did not start: " + open(self.log).read())
        self.out = []
        self.reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.reader.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.out.append(line.split())

    def counters(self):
        """(uplink, downlink) of the VLESS outbound, printed on SIGUSR1."""
        before = len(self.out)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            # Asked again while unanswered: a signal right after start-up may come too early.
            self.proc.send_signal(signal.SIGUSR1)
            asked = time.monotonic()
            while time.monotonic() < min(asked + 0.5, deadline):
                got = {w[1].decode().rsplit(">>>", 1)[1]: int(w[2]) for w in self.out[before:] if w[0] == b"counter"}
                if len(got) == 2:
                    return got["uplink"], got["downlink"]
                time.sleep(0.02)
        raise AssertionError("no counters from the runner")

    def lines(self):
        with open(self.log, errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The reader ends at the end of the runner's output; closing the pipe under it fails.
        self.reader.join(TIMEOUT)
        self.proc.stdout.close()


def document(socks_port, server_port, public_key):
    return {
        "inbounds": [{"listen": "127.0.0.1", "port": socks_port, "protocol": "socks", "tag": "socks"}],
        "log": {"loglevel": "debug"},
        "outbounds": [{
            "protocol": "vless",
            "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port, "users": [
                {"encryption": "none", "flow": "xtls-rprx-vision", "id": peers.USER_ID}]}]},
            "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {
                "fingerprint": "chrome", "publicKey": public_key, "serverName": peers.SERVER_NAME,
                "shortId": peers.SHORT_ID, "spiderX": "/"}},
            "tag": "proxy"}],
        "policy": {"system": {"statsOutboundDownlink": True, "statsOutboundUplink": True}},
        "stats": {},
    }


# Connections opened through each SOCKS port: each one logs a summary when it closes.
opened = collections.Counter()


def connect(socks_port, target_port, tls=False):
    opened[socks_port] += 1
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=TIMEOUT)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    reply = b""
    while len(reply) < 12:
        chunk = s.recv(12 - len(reply))
        if not chunk:
            raise AssertionError("socks5 reply cut short: %r" % reply)
        reply += chunk
    if reply[:2] != b"\x05\x00":
        raise AssertionError("socks5 refused: %r" % reply)
    return client_context().wrap_socket(s, server_hostname="inner.test") if tls else s


def read_all(s):
    """Everything until the end; a corrupt inner TLS record raises ssl.SSLError."""
    out = bytearray()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            return bytes(out)
        out += chunk


def read_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise AssertionError("cut short after %r" % out)
        out += chunk
    return out


def get(socks_port, target_port, n, tls=False, notify=False):
    with connect(socks_port, target_port, tls) as s:
        if tls:
            # The server's tickets and a reply of their own before the download: the reference
            # server switches its downlink on a read of whole application-data records, and a
            # download right behind the tickets may never give it one.
            s.sendall(b"PING\n")
            if read_exactly(s, 5) != b"PONG\n":
                raise AssertionError("no PONG")
        s.sendall(b"GET %d%s\n" % (n, b" notify" if notify else b""))
        return read_all(s)


def put_joined(socks_port, target_port, data):
    """put() over inner TLS whose client sends its ChangeCipherSpec, Finished and the whole
    upload in one write, as a busy relay's read may find them, and nothing after it."""
    with connect(socks_port, target_port) as s:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = client_context().wrap_bio(incoming, outgoing, server_hostname="inner.test")

        def receive():
            chunk = s.recv(1 << 16)
            if not chunk:
                raise AssertionError("inner TLS cut short")
            incoming.write(chunk)

        for _ in range(100):
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                s.sendall(outgoing.read())
                receive()
        else:
            raise AssertionError("inner handshake did not finish")
        tls.write(b"PUT %d\n" % len(data))
        tls.write(data)
        s.sendall(outgoing.read())

        answer = b""
        for _ in range(100):
            if len(answer) == 64:
                return answer
            try:
                answer += tls.read(64 - len(answer))
            except ssl.SSLWantReadError:
                receive()
        raise AssertionError("no answer: %r" % answer)


def put(socks_port, target_port, data, tls=False):
    with connect(socks_port, target_port, tls) as s:
        s.sendall(b"PUT %d\n" % len(data))
        s.sendall(data)
        return read_all(s)


class VisionRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vision-relay-")
        cls.p = peers.Peers(cls.workdir)
        cls.runner = None
        cls.targets = []
        try:
            reality_target, _ = cls.p.go_target("x25519", "reality-target")
            cls.server = vision_server(cls.p, reality_target, "xray-vision")
            cls.plain = Target()
            cls.tls13 = Target(tls_context(cls.workdir, ssl.TLSVersion.TLSv1_3))
            cls.tls12 = Target(tls_context(cls.workdir, ssl.TLSVersion.TLSv1_2))
            cls.targets = [cls.plain, cls.tls13, cls.tls12]
            peers.wait_listening(cls.server)
            cls.socks = peers.free_port()
            cls.runner = Runner(cls.workdir, document(cls.socks, cls.server, cls.p.public_key))
            cls.reality_target = reality_target
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.runner:
            cls.runner.stop()
        for t in cls.targets:
            t.close()
        cls.p.close()
        if os.environ.get("KEEP_LOGS"):
            print("logs in", cls.workdir, file=sys.stderr)
        else:
            shutil.rmtree(cls.workdir, ignore_errors=True)

    def closed_lines(self, count):
        """The runner's connection summaries, once at least `count` have been logged."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            lines = [l for l in self.runner.lines() if "vision: closed" in l]
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        return [l for l in self.runner.lines() if "vision: closed" in l]

    def switch_of_next(self, action):
        """Runs action on one connection and returns its (uplink, downlink) mode. Every earlier
        connection's summary is in first (a connection logs when it has closed, which may be
        after its client returned), so the next summary is this connection's."""
        before = opened[self.socks]
        self.assertEqual(len(self.closed_lines(before)), before, "summaries of earlier connections")
        result = action()
        self.assertEqual(opened[self.socks], before + 1, "one connection")
        lines = self.closed_lines(before + 1)
        self.assertEqual(len(lines), before + 1, "no summary for the connection")
        m = re.search(r"uplink (\w+), downlink (\w+)", lines[before])
        self.last_summary = lines[before]
        return result, (m.group(1), m.group(2))

    def test_plain_tcp_stays_inside_tls(self):
        cases = [
            ("small echo", lambda: self.echo(b"hello vision\n"), b"hello vision\n"),
            ("download", lambda: get(self.socks, self.plain.port, 3 * 1024 * 1024 + 1), BLOB[:3 * 1024 * 1024 + 1]),
            ("upload", lambda: put(self.socks, self.plain.port, BLOB[:4 * 1024 * 1024]),
             hashlib.sha256(BLOB[:4 * 1024 * 1024]).hexdigest().encode()),
        ]
        for name, action, want in cases:
            with self.subTest(name):
                got, modes = self.switch_of_next(action)
                self.assertTrue(got == want, "%s: %d bytes differ" % (name, len(got)))
                self.assertEqual(modes, ("tls", "tls"))

    def test_counters_count_application_bytes(self):
        n = 1024 * 1024 + 5
        up, down = self.runner.counters()
        got, _ = self.switch_of_next(lambda: get(self.socks, self.plain.port, n))
        self.assertEqual(len(got), n)
        up2, down2 = self.runner.counters()
        self.assertEqual((up2 - up, down2 - down), (len(b"GET %d\n" % n), n))
        # Raw both ways: the inner TLS records are the application's bytes, spliced or not.
        got, modes = self.switch_of_next(lambda: put(self.socks, self.tls13.port, BLOB[:n], True))
        self.assertEqual(modes, ("raw", "raw"))
        up3, down3 = self.runner.counters()
        self.assertTrue(n < up3 - up2 < n + n // 100 + 4096, up3 - up2)
        self.assertTrue(0 < down3 - down2 < 8192, down3 - down2)

    def echo(self, data):
        with connect(self.socks, self.plain.port) as s:
            s.sendall(b"ECHO\n" + data)
            s.shutdown(socket.SHUT_WR)
            return read_all(s)

    def test_inner_tls13_goes_raw_both_ways(self):
        size = len(BLOB)
        for notify in (False, True):
            with self.subTest("download", close_notify=notify):
                got, modes = self.switch_of_next(lambda: get(self.socks, self.tls13.port, size, True, notify))
                self.assertEqual(len(got), size)
                self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(BLOB).digest())
                self.assertEqual(modes, ("raw", "raw"))
                if not notify:
                    # The server did append its outer alert, and it went nowhere.
                    self.assertIn("outer alert dropped", self.last_summary)
        with self.subTest("upload"):
            got, modes = self.switch_of_next(lambda: put(self.socks, self.tls13.port, BLOB, True))
            self.assertEqual(got, hashlib.sha256(BLOB).hexdigest().encode())
            self.assertEqual(modes, ("raw", "raw"))
        with self.subTest("upload in the read that ends the client's handshake"):
            data = BLOB[:4000]
            got, modes = self.switch_of_next(lambda: put_joined(self.socks, self.tls13.port, data))
            self.assertEqual(got, hashlib.sha256(data).hexdigest().encode())
            self.assertEqual(modes, ("raw", "raw"))

    def test_inner_tls12_never_switches(self):
        data = BLOB[:2 * 1024 * 1024]
        got, modes = self.switch_of_next(lambda: get(self.socks, self.tls12.port, len(data), True, True))
        self.assertTrue(got == data)
        self.assertEqual(modes, ("tls", "tls"))
        got, _ = self.switch_of_next(lambda: put(self.socks, self.tls12.port, data, True))
        self.assertEqual(got, hashlib.sha256(data).hexdigest().encode())

    def test_fifty_parallel_connections(self):
        results, errors = {}, []

        def one(i):
            try:
                n = 256 * 1024 + i
                results[i] = get(self.socks, self.tls13.port if i % 2 else self.plain.port, n, i % 2 == 1) == BLOB[:n]
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append("%d: %r" % (i, e))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(results), list(range(50)))
        self.assertTrue(all(results.values()))

    def test_server_stopped_mid_transfer(self):
        # A second server of our own to stop; the client must see the end promptly, not hang.
        port = vision_server(self.p, self.reality_target, "xray-doomed")
        server = self.p.procs[-1]
        peers.wait_listening(port)
        socks = peers.free_port()
        sub = os.path.join(self.workdir, "doomed")
        os.mkdir(sub)
        runner = Runner(sub, document(socks, port, self.p.public_key))
        try:
            for tls in (False, True):
                with self.subTest(tls=tls):
                    if server.poll() is not None:
                        port = vision_server(self.p, self.reality_target, "xray-doomed-2")
                        server = self.p.procs[-1]
                        peers.wait_listening(port)
                        runner.stop()
                        runner = Runner(sub, document(socks, port, self.p.public_key))
                    s = connect(socks, self.tls13.port if tls else self.plain.port, tls)
                    s.sendall(b"ECHO\n")
                    s.sendall(b"x" * 65536)
                    got = s.recv(1)
                    self.assertEqual(got, b"x")
                    server.kill()
                    server.wait()
                    # The end comes through (a close or a reset); only a hang lets the
                    # socket's own time-out end the wait.
                    hung = False
                    try:
                        while s.recv(1 << 16):
                            pass
                    except socket.timeout:
                        hung = True
                    except (OSError, ssl.SSLError):
                        pass
                    self.assertFalse(hung, "the client still waits %d s after the server died" % TIMEOUT)
                    s.close()
        finally:
            runner.stop()


if __name__ == "__main__":
    missing = [p for p in (peers.XRAY, peers.GO_TARGET, RUNNER) if not p or not os.path.exists(p)]
    if missing:
        needs.missing("vision_relay_test", ", ".join(map(str, missing)) + " (scripts/fetch-peers)")
    unittest.main(verbosity=2)
