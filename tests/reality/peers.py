"""Test peers for the REALITY interop tests: the reference server, TLS targets, an echo server
and an HTTP server, all on loopback. Every process is stopped when the owning Peers closes."""

import hashlib
import http.server
import json
import os
import socket
import subprocess
import threading
import time

BIN = os.environ.get("TARVIK_PEERS_BIN", "")
XRAY = os.path.join(BIN, "xray")
GO_TARGET = os.path.join(BIN, "tls-target")
NODE_TARGET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_target.js")
USER_ID = "5783a3e7-e373-51cd-8642-c83782b807c5"
SERVER_NAME = "test.local"
SHORT_ID = "0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


class EchoServer:
    """Echoes every connection; counts the connections it saw."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c):
        with c:
            c.settimeout(60)
            try:
                while True:
                    data = c.recv(65536)
                    if not data:
                        return
                    c.sendall(data)
            except OSError:
                return

    def count(self):
        with self.lock:
            return self.connections

    def close(self):
        self.sock.close()


class HttpServer:
    """GET /blob returns a fixed random blob; POST /upload answers the SHA-256 of the body."""

    def __init__(self, blob):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = outer.blob if self.path == "/blob" else b"not found\n"
                self.send_response(200 if self.path == "/blob" else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                answer = hashlib.sha256(body).hexdigest().encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.blob = blob
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Peers:
    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []
        out = subprocess.run([XRAY, "x25519"], check=True, capture_output=True, text=True).stdout
        fields = dict(line.split(": ", 1) for line in out.strip().splitlines())
        self.private_key = fields["PrivateKey"]
        self.public_key = fields["Password (PublicKey)"]

    def _spawn(self, args, name, **kw):
        with open(os.path.join(self.workdir, name + ".log"), "wb") as log:
            p = subprocess.Popen(args, stdout=kw.pop("stdout", log), stderr=log, **kw)
        self.procs.append(p)
        return p

    def go_target(self, groups, name):
        events = os.path.join(self.workdir, name + ".events")
        p = self._spawn([GO_TARGET, "-listen", "127.0.0.1:0", "-groups", groups, "-events", events], name,
                        stdout=subprocess.PIPE)
        addr = p.stdout.readline().decode().strip()
        return int(addr.rsplit(":", 1)[1]), events

    def node_target(self, suite, name):
        key = os.path.join(self.workdir, "target.key")
        cert = os.path.join(self.workdir, "target.crt")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=www.example.com"], check=True, capture_output=True)
        port = free_port()
        self._spawn(["node", NODE_TARGET, key, cert, suite, str(port)], name)
        wait_listening(port)
        return port

    def xray_server(self, target_port, name):
        port = free_port()
        config = {
            "log": {"loglevel": "debug"},
            "inbounds": [{
                "listen": "127.0.0.1", "port": port, "protocol": "vless",
                "settings": {"clients": [{"id": USER_ID}], "decryption": "none"},
                "streamSettings": {
                    "network": "raw", "security": "reality",
                    "realitySettings": {
                        "show": True, "target": f"127.0.0.1:{target_port}", "xver": 0,
                        "serverNames": [SERVER_NAME], "privateKey": self.private_key,
                        "shortIds": ["", SHORT_ID],
                    },
                },
            }],
            # Loopback destinations are refused by default since 26.4; the tests need them.
            "outbounds": [{"protocol": "freedom", "settings": {"finalRules": [{"action": "allow"}]}}],
        }
        path = os.path.join(self.workdir, name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        self._spawn([XRAY, "run", "-c", path], name)
        return port

    def xray_client(self, server_port, name):
        """The reference client with a SOCKS5 inbound, for the hello comparison."""
        socks = free_port()
        config = {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks"}],
            "outbounds": [{
                "protocol": "vless",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port,
                                        "users": [{"id": USER_ID, "encryption": "none"}]}]},
                "streamSettings": {
                    "network": "raw", "security": "reality",
                    "realitySettings": {"fingerprint": "chrome", "serverName": SERVER_NAME,
                                        "password": self.public_key, "shortId": SHORT_ID, "spiderX": "/"},
                },
            }],
        }
        path = os.path.join(self.workdir, name + ".json")
        with open(path, "w") as f:
            json.dump(config, f)
        self._spawn([XRAY, "run", "-c", path], name)
        wait_listening(socks)
        return socks

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if p.stdout:
                p.stdout.close()
